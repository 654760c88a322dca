#include "suggestion_text.h"

#include <cstdint>

namespace glimmerbox::app::suggestions {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point starting at `at` and its byte length; a stray byte reads as itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (at + length > text.size()) length = 1;
  if (length == 1) return {lead, 1};
  char32_t c = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(next)) return {lead, 1};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The start of the code point that ends at byte `end` (exclusive).
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && is_continuation(static_cast<unsigned char>(text[at])) && end - at < 4) --at;
  return at;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decode_at(text, begin);
    if (!white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    if (!white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_word(std::string_view text) {
  text = trim_white_space(text);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [c, length] = decode_at(text, at);
    if (white_space(c)) break;
    at += length;
  }
  return text.substr(0, at);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decode_at(text, at).second) ++count;
  return count;
}

std::string shorten_chars(std::string_view text, std::size_t max_chars, std::size_t keep_chars) {
  if (char_count(text) <= max_chars) return std::string(text);
  std::size_t at = 0;
  for (std::size_t kept = 0; kept < keep_chars && at < text.size(); ++kept) at += decode_at(text, at).second;
  return std::string(text.substr(0, at)) + "...";
}

}  // namespace glimmerbox::app::suggestions
