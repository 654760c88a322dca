#include "ics_line_check.h"

#include <optional>

#include <fmt/format.h>

namespace glimmerbox::connect::detail {
namespace {

// name = 1*(ALPHA / DIGIT / "-")
bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// SAFE-CHAR of a parameter value: anything but controls, DQUOTE, ";", ":" and ",".
bool safe_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return !(u < 0x20 && c != '\t') && u != 0x7F && c != '"' && c != ';' && c != ':' && c != ',';
}

std::string shown(std::string_view line, std::size_t at) {
  if (at >= line.size()) return "end of line";
  const char c = line[at];
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) return fmt::format("byte 0x{:02X}", u);
  return fmt::format("'{}'", c);
}

struct Fault {
  std::size_t column = 0;  // 0-based
  std::string expected;
};

std::size_t skip_name(std::string_view line, std::size_t at) {
  while (at < line.size() && name_char(line[at])) ++at;
  return at;
}

// The fault of one content line: name *(";" param) ":" value.
std::optional<Fault> check_line(std::string_view line) {
  std::size_t at = skip_name(line, 0);
  if (at == 0) return Fault{0, "a property name"};
  while (at < line.size() && line[at] == ';') {
    const std::size_t param = at + 1;
    at = skip_name(line, param);
    if (at == param) return Fault{at, "a parameter name"};
    if (at >= line.size() || line[at] != '=') return Fault{at, "'=' after the parameter name"};
    do {
      ++at;  // past '=' or ','
      if (at < line.size() && line[at] == '"') {
        const auto close = line.find('"', at + 1);
        if (close == std::string_view::npos) return Fault{line.size(), "a closing '\"'"};
        at = close + 1;
      } else {
        while (at < line.size() && safe_char(line[at])) ++at;
      }
    } while (at < line.size() && line[at] == ',');
  }
  if (at >= line.size() || line[at] != ':') return Fault{at, "':' or ';' after the name"};
  return std::nullopt;
}

}  // namespace

std::string describe_ics_fault(std::string_view text) {
  std::size_t line_number = 0;
  std::size_t first_content_line = 0;
  std::string_view first_content;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;
    if (!line.empty()) {
      if (const auto fault = check_line(line)) {
        return fmt::format("line {}, column {}: expected {}, found {}", line_number,
                           fault->column + 1, fault->expected, shown(line, fault->column));
      }
      if (first_content_line == 0) {
        first_content_line = line_number;
        first_content = line;
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  if (first_content_line == 0) {
    return "line 1, column 1: expected BEGIN:VCALENDAR, found end of text";
  }
  return fmt::format("line {}, column 1: expected BEGIN:VCALENDAR, found '{}'", first_content_line,
                     first_content.substr(0, 40));
}

}  // namespace glimmerbox::connect::detail
