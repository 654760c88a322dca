#include "glimmerbox/engine/server/local_time.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::engine::server {

namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int to_int(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "YYYY-MM-DD HH:MM:SS" with an optional fraction of 1 to 9 digits, taken as UTC.
std::optional<base::Timestamp> parse_plain_utc(std::string_view s) {
  if (s.size() < 19 || s.size() > 26 || s[10] != ' ') return std::nullopt;
  if (!digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2)) || s[7] != '-' || !digits(s.substr(8, 2)) ||
      !digits(s.substr(11, 2)) || s[13] != ':' || !digits(s.substr(14, 2)) || s[16] != ':' || !digits(s.substr(17, 2))) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (s.size() > 19) {
    const std::string_view fraction = s.substr(20);
    if (s[19] != '.' || fraction.empty() || fraction.size() > 9 || !digits(fraction)) return std::nullopt;
    nanos = to_int(fraction);
    for (std::size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
  }
  using namespace std::chrono;
  const year_month_day ymd{year(to_int(s.substr(0, 4))), month(static_cast<unsigned>(to_int(s.substr(5, 2)))),
                           day(static_cast<unsigned>(to_int(s.substr(8, 2))))};
  const int hh = to_int(s.substr(11, 2)), mm = to_int(s.substr(14, 2)), ss = to_int(s.substr(17, 2));
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return base::Timestamp(sys_days(ymd)) + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(nanos);
}

std::string format_local(base::Timestamp t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const std::int64_t nanos = (t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  const long offset = tm.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_offset / 3600, (abs_offset % 3600) / 60);
  return out;
}

bool visible_ascii(std::string_view value) {
  for (char c : value) {
    if (c == '\t') continue;
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> localize_timestamp(std::string_view text) {
  if (!text.empty() && (text.back() == 'Z' || (text.size() >= 6 && text.ends_with("+00:00")))) {
    // The base parser also takes a space separator and a lower-case 't'; both are RFC 3339.
    if (auto t = base::parse_rfc3339(text)) return format_local(*t);
  }
  if (auto t = parse_plain_utc(text)) return format_local(*t);
  return std::nullopt;
}

void convert_utc_timestamps(nlohmann::json& value) {
  if (value.is_string()) {
    if (auto local = localize_timestamp(value.get_ref<const std::string&>())) value = std::move(*local);
  } else if (value.is_structured()) {
    for (auto& element : value) convert_utc_timestamps(element);
  }
}

std::string localize_json_text(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::string(text);
  convert_utc_timestamps(value);
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::string(text);
  }
}

bool wants_utc(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece == "timezone=utc" || piece == "timezone=UTC") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

base::Task<HttpResponse> local_time_layer(HttpRequest& request, const Handler& next) {
  // The API description is served byte for byte as written (its key order is part of it) and
  // holds no timestamps.
  const bool keep_utc = wants_utc(request.query) || request.path == "/openapi.json";
  HttpResponse response = co_await next(request);
  if (keep_utc) co_return response;
  const auto content_type = response.headers.get("content-type");
  if (!content_type || !visible_ascii(*content_type) || content_type->find("application/json") == std::string_view::npos) {
    co_return response;
  }
  nlohmann::json value = nlohmann::json::parse(response.body, nullptr, false);
  if (value.is_discarded()) co_return response;
  convert_utc_timestamps(value);
  try {
    response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    // The handler's own bytes stay.
  }
  response.headers.remove("content-length");
  co_return response;
}

}  // namespace glimmerbox::engine::server
