// Reading the date values of an iCalendar file into UTC instants, and the fixed table that
// maps Windows zone names (as calendar servers of that platform write them into TZID) to IANA
// names.

#include <algorithm>
#include <mutex>
#include <set>

#include "glimmerbox/base/log.h"
#include "glimmerbox/connect/ics_calendar.h"
#include "zones.h"

namespace glimmerbox::connect {
namespace {

constexpr std::string_view kIcsTimeLogTarget = "glimmerbox_connect::ics_calendar";

constexpr WindowsZoneRow kWindowsZones[] = {
    {"UTC", "Etc/UTC"},
    {"GMT Standard Time", "Europe/London"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Fiji Standard Time", "Pacific/Fiji"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"India Standard Time", "Asia/Kolkata"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"Samoa Standard Time", "Pacific/Apia"},
    {"Nepal Standard Time", "Asia/Kathmandu"},
    {"Tonga Standard Time", "Pacific/Tongatapu"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"Arabic Standard Time", "Asia/Baghdad"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Central Standard Time", "America/Chicago"},
    {"Eastern Standard Time", "America/New_York"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"Myanmar Standard Time", "Asia/Rangoon"},
    {"Yakutsk Standard Time", "Asia/Yakutsk"},
    {"Magadan Standard Time", "Asia/Magadan"},
    {"Tasmania Standard Time", "Australia/Hobart"},
    {"Mountain Standard Time", "America/Denver"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Pakistan Standard Time", "Asia/Karachi"},
    {"Caucasus Standard Time", "Asia/Yerevan"},
    {"Georgian Standard Time", "Asia/Tbilisi"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"Sri Lanka Standard Time", "Asia/Colombo"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"Argentina Standard Time", "America/Buenos_Aires"},
    {"Venezuela Standard Time", "America/Caracas"},
    {"West Asia Standard Time", "Asia/Tashkent"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"SA Eastern Standard Time", "America/Cayenne"},
    {"SA Western Standard Time", "America/La_Paz"},
    {"North Asia Standard Time", "Asia/Krasnoyarsk"},
    {"Bangladesh Standard Time", "Asia/Dhaka"},
    {"Azerbaijan Standard Time", "Asia/Baku"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"AUS Central Standard Time", "Australia/Darwin"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Vladivostok Standard Time", "Asia/Vladivostok"},
    {"Afghanistan Standard Time", "Asia/Kabul"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"Central Asia Standard Time", "Asia/Almaty"},
    {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
    {"West Pacific Standard Time", "Pacific/Port_Moresby"},
    {"Cen. Australia Standard Time", "Australia/Adelaide"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Canada Central Standard Time", "America/Regina"},
    {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
    {"North Asia East Standard Time", "Asia/Irkutsk"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
};

// TZIDs already warned about: each distinct unknown zone is reported once per process, not
// once per event of every poll.
bool first_warning_for(const std::string& tzid) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard lock(mutex);
  return warned.insert(tzid).second;
}

struct Fields {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

unsigned number(std::string_view digits) {
  unsigned n = 0;
  for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

// "YYYYMMDD" with a real calendar date.
std::optional<date::year_month_day> read_date(std::string_view text) {
  if (text.size() != 8 || !all_digits(text)) return std::nullopt;
  const date::year_month_day ymd{date::year(static_cast<int>(number(text.substr(0, 4)))),
                                 date::month(number(text.substr(4, 2))),
                                 date::day(number(text.substr(6, 2)))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// "YYYYMMDDTHHMMSS" as a wall-clock time.
std::optional<date::local_seconds> read_date_time(std::string_view text) {
  if (text.size() != 15 || text[8] != 'T') return std::nullopt;
  const auto ymd = read_date(text.substr(0, 8));
  const std::string_view clock = text.substr(9);
  if (!ymd || !all_digits(clock)) return std::nullopt;
  const unsigned h = number(clock.substr(0, 2));
  const unsigned m = number(clock.substr(2, 2));
  const unsigned s = number(clock.substr(4, 2));
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return date::local_days(*ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s);
}

IcsInstant date_instant(date::year_month_day ymd) {
  return IcsInstant{std::chrono::sys_seconds(date::sys_days(ymd).time_since_epoch()), true};
}

// The zone a TZID names: an IANA name, else a Windows name of the table, else the local zone
// (with a warning the first time this TZID is met).
const date::time_zone* zone_for_tzid(const std::string& tzid, const IcsParseContext& context) {
  if (const auto* zone = detail::find_zone(tzid)) return zone;
  if (const auto iana = windows_zone_to_iana(tzid)) {
    if (const auto* zone = detail::find_zone(*iana)) return zone;
  }
  if (first_warning_for(tzid)) {
    base::logger(kIcsTimeLogTarget)->warn("ics_calendar: unknown timezone '{}', falling back to local", tzid);
  }
  return detail::local_zone(context.local_zone);
}

}  // namespace

std::optional<std::string_view> windows_zone_to_iana(std::string_view windows_name) {
  for (const auto& row : kWindowsZones) {
    if (row.windows_name == windows_name) return row.iana_name;
  }
  return std::nullopt;
}

std::vector<WindowsZoneRow> windows_zone_table() {
  return {std::begin(kWindowsZones), std::end(kWindowsZones)};
}

std::optional<IcsInstant> ics_time_to_utc(const IcsDateValue& value, const IcsParseContext& context) {
  const std::string_view text = value.text;
  if (const auto ymd = read_date(text)) return date_instant(*ymd);
  if (value.value_is_date) return std::nullopt;

  if (value.tzid) {
    // With a TZID only the zoned form is read: a trailing Z contradicts the parameter.
    const auto wall = read_date_time(text);
    if (!wall) return std::nullopt;
    const auto utc = detail::local_to_utc(zone_for_tzid(*value.tzid, context), *wall);
    if (!utc) return std::nullopt;
    return IcsInstant{*utc, false};
  }
  if (text.size() == 16 && text.back() == 'Z') {
    const auto wall = read_date_time(text.substr(0, 15));
    if (!wall) return std::nullopt;
    return IcsInstant{std::chrono::sys_seconds(wall->time_since_epoch()), false};
  }
  const auto wall = read_date_time(text);
  if (!wall) return std::nullopt;
  const auto utc = detail::local_to_utc(detail::local_zone(context.local_zone), *wall);
  if (!utc) return std::nullopt;
  return IcsInstant{*utc, false};
}

}  // namespace glimmerbox::connect
