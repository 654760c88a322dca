#include "glimmerbox/core/pipes/permissions.h"

#include <charconv>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/core/unicode_case.h"

namespace glimmerbox::core::pipes {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint32_t, 4>> parse_time_range(std::string_view text) {
  const auto pieces = split(text, '-');
  if (pieces.size() != 2) return std::nullopt;
  const auto start = parse_hh_mm(trim(pieces[0]));
  const auto end = parse_hh_mm(trim(pieces[1]));
  if (!start || !end) return std::nullopt;
  return std::array<std::uint32_t, 4>{(*start)[0], (*start)[1], (*end)[0], (*end)[1]};
}

std::optional<std::uint8_t> weekday_number(std::string_view name) {
  static constexpr std::array<std::array<std::string_view, 2>, 7> kNames{{{"mon", "monday"},
                                                                          {"tue", "tuesday"},
                                                                          {"wed", "wednesday"},
                                                                          {"thu", "thursday"},
                                                                          {"fri", "friday"},
                                                                          {"sat", "saturday"},
                                                                          {"sun", "sunday"}}};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i][0] || name == kNames[i][1]) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

std::vector<std::string> lowered(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(to_lower_unicode(entry));
  return out;
}

}  // namespace

std::optional<std::array<std::uint32_t, 2>> parse_hh_mm(std::string_view text) {
  const auto pieces = split(text, ':');
  if (pieces.size() != 2) return std::nullopt;
  const auto hour = parse_u32(pieces[0]);
  const auto minute = parse_u32(pieces[1]);
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return std::array<std::uint32_t, 2>{*hour, *minute};
}

PipePermissions PipePermissions::from_config(const PipeAccessSettings& settings) {
  PipePermissions p;
  p.pipe_name = settings.name;
  p.allow_apps = lowered(settings.allow_apps);
  p.deny_apps = lowered(settings.deny_apps);
  p.allow_windows = settings.allow_windows;
  p.deny_windows = settings.deny_windows;
  p.allow_content_types.insert(settings.allow_content_types.begin(), settings.allow_content_types.end());
  p.deny_content_types.insert(settings.deny_content_types.begin(), settings.deny_content_types.end());
  if (settings.time_range) p.time_range = parse_time_range(*settings.time_range);
  if (settings.days) {
    std::set<std::uint8_t> days;
    for (std::string_view piece : split(*settings.days, ',')) {
      if (auto day = weekday_number(to_lower_unicode(trim(piece)))) days.insert(*day);
    }
    p.days = std::move(days);
  }
  p.allow_raw_sql = settings.allow_raw_sql;
  p.allow_frames = settings.allow_frames;
  return p;
}

bool PipePermissions::is_unrestricted() const {
  return allow_apps.empty() && deny_apps.empty() && allow_windows.empty() && deny_windows.empty() &&
         allow_content_types.empty() && deny_content_types.empty() && !time_range && !days && allow_raw_sql &&
         allow_frames;
}

std::string PipePermissions::to_json() const {
  using Json = nlohmann::ordered_json;
  Json json = Json::object();
  json["pipe_name"] = pipe_name;
  json["allow_apps"] = allow_apps;
  json["deny_apps"] = deny_apps;
  json["allow_windows"] = allow_windows;
  json["deny_windows"] = deny_windows;
  json["allow_content_types"] = Json(std::vector<std::string>(allow_content_types.begin(), allow_content_types.end()));
  json["deny_content_types"] = Json(std::vector<std::string>(deny_content_types.begin(), deny_content_types.end()));
  json["time_range"] = time_range ? Json(*time_range) : Json(nullptr);
  json["days"] = days ? Json(std::vector<std::uint8_t>(days->begin(), days->end())) : Json(nullptr);
  json["allow_raw_sql"] = allow_raw_sql;
  json["allow_frames"] = allow_frames;
  if (pipe_token) json["pipe_token"] = *pipe_token;
  return base::dump_json(json);
}

std::string make_pipe_token() {
  std::random_device device;
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
  return fmt::format("gb_pipe_{:016x}", value);
}

}  // namespace glimmerbox::core::pipes
