#include "json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "glimmerbox/engine/media/media_tool.h"

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/json_escape.h"
#include "glimmerbox/engine/server/local_time.h"

namespace glimmerbox::engine::api {

void JsonWriter::begin_object() {
  if (!local_) {
    out_ += '{';
    first_ = true;
    return;
  }
  open_.push_back(OpenObject{{}, sink_});
}

void JsonWriter::end_object() {
  if (!local_) {
    out_ += '}';
    first_ = false;
    return;
  }
  OpenObject object = std::move(open_.back());
  open_.pop_back();
  auto& members = object.members;
  // A name written twice keeps its last value, as a parse of the text would.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  sink_ = object.outer;
  *sink_ += '{';
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (!first) *sink_ += ',';
    first = false;
    escaped(members[i].first);
    *sink_ += ':';
    *sink_ += members[i].second;
  }
  *sink_ += '}';
  first_ = false;
}

void JsonWriter::key(std::string_view name) {
  if (!local_) {
    element();
    escaped(name);
    out_ += ':';
    return;
  }
  // Sorted as a parse of the text would read the name: with bytes that are not UTF-8 replaced.
  std::string read = media::is_valid_utf8(name) ? std::string(name) : media::utf8_lossy(name);
  open_.back().members.emplace_back(std::move(read), std::string());
  sink_ = &open_.back().members.back().second;
}

void JsonWriter::string(std::string_view text) {
  if (local_) {
    if (auto local = server::localize_timestamp(text)) {
      escaped(*local);
      return;
    }
  }
  escaped(text);
}

void JsonWriter::escaped(std::string_view text) {
  std::string lossy;
  if (!media::is_valid_utf8(text)) {
    lossy = media::utf8_lossy(text);
    text = lossy;
  }
  *sink_ += '"';
  base::append_json_escaped(*sink_, text);
  *sink_ += '"';
}

void JsonWriter::integer(std::int64_t value) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  sink_->append(buffer, r.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  sink_->append(buffer, r.ptr);
}

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  if (local_) {
    // The form a parse and dump of the text would give the number.
    *sink_ += nlohmann::json(value).dump();
    return;
  }
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<std::size_t>(r.ptr - buffer));
  *sink_ += text;
  // Written as a floating-point number even when whole ("1.0"), so readers keep its kind.
  if (text.find_first_of(".e") == std::string_view::npos) *sink_ += ".0";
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
