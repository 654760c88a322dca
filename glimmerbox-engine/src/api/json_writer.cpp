#include "json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "glimmerbox/engine/media/media_tool.h"

#include "glimmerbox/base/json.h"

namespace glimmerbox::engine::api {

void JsonWriter::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string lossy;
  if (!media::is_valid_utf8(text)) {
    lossy = media::utf8_lossy(text);
    text = lossy;
  }
  out_ += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
    }
  }
  out_.append(text.substr(run));
  out_ += '"';
}

void JsonWriter::integer(std::int64_t value) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, r.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, r.ptr);
}

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<std::size_t>(r.ptr - buffer));
  out_ += text;
  // Written as a floating-point number even when whole ("1.0"), so readers keep its kind.
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void JsonWriter::value(const nlohmann::ordered_json& json) {
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::object: {
      std::vector<const std::string*> keys;
      for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      begin_object();
      for (const std::string* k : keys) {
        key(*k);
        value(json.at(*k));
      }
      end_object();
      return;
    }
    case nlohmann::ordered_json::value_t::array:
      begin_array();
      for (const auto& element_value : json) {
        element();
        value(element_value);
      }
      end_array();
      return;
    case nlohmann::ordered_json::value_t::string:
      string(*json.get_ptr<const std::string*>());
      return;
    case nlohmann::ordered_json::value_t::boolean:
      boolean(json.get<bool>());
      return;
    case nlohmann::ordered_json::value_t::number_integer:
      integer(json.get<std::int64_t>());
      return;
    case nlohmann::ordered_json::value_t::number_unsigned:
      unsigned_integer(json.get<std::uint64_t>());
      return;
    case nlohmann::ordered_json::value_t::number_float:
      number(json.get<double>());
      return;
    default:
      null();
  }
}

}  // namespace glimmerbox::engine::api
