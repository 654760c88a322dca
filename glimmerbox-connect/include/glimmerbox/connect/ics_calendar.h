#pragma once
// ICS subscriptions: downloading an iCalendar file by URL and reading the events of a window
// around the present out of it as CalendarEvent records (source "ics").
//
// Neither fetch_ics_calendar nor parse_ics_events fails towards its caller: every fault is
// logged as a warning (target "glimmerbox_connect::ics_calendar") and yields fewer or no
// events. Times come from the system's IANA zone database; VTIMEZONE blocks of the file are
// never consulted, zones are chosen by their TZID text alone. All functions are thread-safe.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/connect/calendar_event.h"

namespace glimmerbox::base {
class HttpClient;
}

namespace glimmerbox::connect {

// One subscription as the settings keep it.
struct IcsCalendarEntry {
  std::string name;  // the calendar's display name
  std::string url;
  bool enabled = true;

  friend bool operator==(const IcsCalendarEntry&, const IcsCalendarEntry&) = default;

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("name", &IcsCalendarEntry::name),
      base::json_field("url", &IcsCalendarEntry::url),
      base::json_field("enabled", &IcsCalendarEntry::enabled));
};

// Bounds of one download: a silent or endless server must not hold up a poll cycle.
struct IcsFetchLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // the whole request, body included
  std::size_t max_body_bytes = std::size_t{10} << 20;
};

// Why a download gave no text.
struct IcsDownloadFailure {
  enum class Stage {
    kFetch,     // no answer: connection, TLS, time-out, protocol
    kReadBody,  // an answer whose body could not be read whole (over the cap, cut short)
  };
  Stage stage = Stage::kFetch;
  std::string message;  // the client's error text
};

// The URL actually requested: every "webcal://" (exact lower case) becomes "https://".
std::string ics_request_url(std::string_view url);

// GETs `url` unchanged (no rewriting) and returns its body as UTF-8 text (invalid sequences
// replaced), whatever the status code. Blocks: run it on the blocking pool.
[[nodiscard]] std::expected<std::string, IcsDownloadFailure> download_ics_text(
    base::HttpClient& client, std::string_view url, const IcsFetchLimits& limits = {});

// What parse_ics_events reads besides its text: the present and the local time zone. Both
// default to the machine's; tests and outside checks set them.
struct IcsParseContext {
  std::optional<base::Timestamp> now;      // default: the system clock, read once per parse
  std::optional<std::string> local_zone;   // IANA name; default (or unknown name): the machine's
};

// The events of `text` whose span touches [now - 1 h, now + 48 h], in file order. Only the
// first VCALENDAR is read; recurrence is not expanded.
std::vector<CalendarEvent> parse_ics_events(std::string_view text, std::string_view calendar_name,
                                            const IcsParseContext& context = {});

// Downloads the entry's URL (webcal rewritten) and parses it with the entry's name as the
// calendar name. Blocks: run it on the blocking pool. Any number of calls may share a client.
std::vector<CalendarEvent> fetch_ics_calendar(base::HttpClient& client,
                                              const IcsCalendarEntry& entry,
                                              const IcsFetchLimits& limits = {},
                                              const IcsParseContext& context = {});

// One DTSTART or DTEND value.
struct IcsDateValue {
  std::string text;                 // the value as written: "20250304", "20250304T150000Z", ...
  std::optional<std::string> tzid;  // the TZID parameter
  bool value_is_date = false;       // VALUE=DATE was given
};

struct IcsInstant {
  std::chrono::sys_seconds utc;
  bool is_date = false;  // a date without time of day (midnight UTC of that date)
};

// The UTC instant of a value in one of the four forms (date, UTC, zoned, floating); nothing
// when the text is in none of them or a local time falls in a daylight-saving gap (in an
// overlap the earlier instant is taken). Unknown TZIDs read as local time, with one warning per
// distinct TZID per process.
std::optional<IcsInstant> ics_time_to_utc(const IcsDateValue& value,
                                          const IcsParseContext& context = {});

// The IANA name for a Windows zone name of the fixed 70-row table (exact, case-sensitive).
std::optional<std::string_view> windows_zone_to_iana(std::string_view windows_name);

struct WindowsZoneRow {
  std::string_view windows_name;
  std::string_view iana_name;
};
// The whole table, for checks against other sources.
std::vector<WindowsZoneRow> windows_zone_table();

}  // namespace glimmerbox::connect
