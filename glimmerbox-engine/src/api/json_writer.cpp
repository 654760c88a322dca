#include "json_writer.h"

#include "json_escape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "glimmerbox/engine/media/media_tool.h"

#include "glimmerbox/base/json.h"

namespace glimmerbox::engine::api {

void JsonWriter::string(std::string_view text) {
  std::string lossy;
  if (!media::is_valid_utf8(text)) {
    lossy = media::utf8_lossy(text);
    text = lossy;
  }
  out_ += '"';
  append_json_escaped(out_, text);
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
