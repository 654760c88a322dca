#include "glimmerbox/core/pipes/permissions.h"

#include <time.h>

#include <charconv>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/core/pipes/pipe_config.h"
#include "glimmerbox/core/unicode_case.h"
#include "glimmerbox/base/text.h"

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
  const auto start = parse_hh_mm(base::trim(pieces[0]));
  const auto end = parse_hh_mm(base::trim(pieces[1]));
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

// Whether `haystack` contains `needle`, both already lower-cased.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Either text contains the other (the lists are lower-cased already).
bool app_matches(const std::string& app, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    if (contains(app, entry) || contains(entry, app)) return true;
  }
  return false;
}

// '*' matches any run of characters; both sides lower-cased. Iterative, with one
// backtracking point, so a pattern of many stars stays linear in practice.
bool glob_matches(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool window_matches(const std::string& title, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    const std::string lowered_pattern = to_lower_unicode(pattern);
    if (lowered_pattern.find('*') == std::string::npos ? contains(title, lowered_pattern)
                                                       : glob_matches(title, lowered_pattern)) {
      return true;
    }
  }
  return false;
}

// Deny first, then an allow list (empty: all). An empty value (an unknown application or
// window) passes only without an allow list.
bool passes_lists(std::string_view value, const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                  bool (*matches)(const std::string&, const std::vector<std::string>&)) {
  if (allow.empty() && deny.empty()) return true;
  const std::string lowered_value = to_lower_unicode(value);
  if (lowered_value.empty()) return allow.empty();
  if (matches(lowered_value, deny)) return false;
  return allow.empty() || matches(lowered_value, allow);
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

base::Result<void> PipePermissions::check_config(const PipeConfig& config) {
  if (config.time_range && !parse_time_range(*config.time_range)) {
    return base::fail(base::ErrorCode::kInvalidInput,
                      fmt::format("invalid time_range '{}' (expected HH:MM-HH:MM)", *config.time_range));
  }
  if (config.days) {
    for (std::string_view piece : split(*config.days, ',')) {
      const std::string name = to_lower_unicode(base::trim(piece));
      if (!name.empty() && !weekday_number(name)) {
        return base::fail(base::ErrorCode::kInvalidInput,
                          fmt::format("invalid days entry '{}' (expected mon..sun or monday..sunday)", base::trim(piece)));
      }
    }
  }
  return {};
}

PipePermissions PipePermissions::from_config(const PipeConfig& settings) {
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
      if (auto day = weekday_number(to_lower_unicode(base::trim(piece)))) days.insert(*day);
    }
    p.days = std::move(days);
  }
  p.allow_raw_sql = settings.allow_raw_sql;
  p.allow_frames = settings.allow_frames;
  p.connections.insert(settings.connections.begin(), settings.connections.end());
  return p;
}

bool PipePermissions::is_unrestricted() const {
  return allow_apps.empty() && deny_apps.empty() && allow_windows.empty() && deny_windows.empty() &&
         allow_content_types.empty() && deny_content_types.empty() && !time_range && !days && allow_raw_sql &&
         allow_frames;
}

bool PipePermissions::limits_data() const {
  return !allow_apps.empty() || !deny_apps.empty() || !allow_windows.empty() || !deny_windows.empty() ||
         !allow_content_types.empty() || !deny_content_types.empty() || time_range || days;
}

bool PipePermissions::allows_app(std::string_view app) const {
  return passes_lists(app, allow_apps, deny_apps, app_matches);
}

bool PipePermissions::allows_window(std::string_view window) const {
  return passes_lists(window, allow_windows, deny_windows, window_matches);
}

bool PipePermissions::allows_content_type(std::string_view type) const {
  if (deny_content_types.contains(std::string(type))) return false;
  return allow_content_types.empty() || allow_content_types.contains(std::string(type));
}

bool PipePermissions::allows_time(base::Timestamp t) const {
  if (!time_range && !days) return true;
  const std::time_t secs = static_cast<std::time_t>(base::to_unix_seconds(t));
  std::tm local{};
  ::localtime_r(&secs, &local);
  if (days) {
    const auto monday_first = static_cast<std::uint8_t>((local.tm_wday + 6) % 7);
    if (!days->contains(monday_first)) return false;
  }
  if (time_range) {
    const std::uint32_t minute = static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
    const std::uint32_t start = (*time_range)[0] * 60 + (*time_range)[1];
    const std::uint32_t end = (*time_range)[2] * 60 + (*time_range)[3];
    const bool inside = start <= end ? (minute >= start && minute <= end) : (minute >= start || minute <= end);
    if (!inside) return false;
  }
  return true;
}

bool PipePermissions::allows_stored_row(std::string_view app, std::string_view window, std::string_view content_type,
                                        std::string_view timestamp) const {
  const auto time = base::parse_rfc3339(timestamp);
  if (!time && (time_range || days)) return false;
  return allows_row(app, window, content_type, time ? *time : base::Timestamp{});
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
