#pragma once
// A calendar appointment as the desktop side publishes it: the one record both calendar
// readers (ICS subscriptions and the system calendar) produce, handed unchanged to the web
// views as command results and to the engine as the payload of the "calendar_events" event.
//
// The four time fields are finished text, computed once by whoever builds the record; only the
// engine parses `start` and `end` back into instants.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::connect {

// Where a record comes from.
inline constexpr std::string_view kCalendarSourceNative = "native";  // the system calendar
inline constexpr std::string_view kCalendarSourceIcs = "ics";        // an ICS subscription

// Name of the event-bus event whose data is an array of these records (one publisher run).
inline constexpr std::string_view kCalendarEventsEvent = "calendar_events";

struct CalendarEvent {
  std::string id;                       // identifier within its source; may be empty (native)
  std::string title;                    // may be empty
  std::string start;                    // UTC instant, calendar_utc_text()
  std::string end;                      // likewise
  std::string start_display;            // local wall-clock time, calendar_display_time()
  std::string end_display;              // likewise
  std::vector<std::string> attendees;   // in the source's order; may be empty
  std::optional<std::string> location;  // null when the source gives none
  std::string calendar_name;            // display name of the calendar; may be empty
  bool is_all_day = false;
  std::string source;                   // kCalendarSourceNative or kCalendarSourceIcs

  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;

  static constexpr std::string_view json_name = "CalendarEvent";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &CalendarEvent::id),
      base::json_field("title", &CalendarEvent::title),
      base::json_field("start", &CalendarEvent::start),
      base::json_field("end", &CalendarEvent::end),
      base::json_field("startDisplay", &CalendarEvent::start_display),
      base::json_field("endDisplay", &CalendarEvent::end_display),
      base::json_field("attendees", &CalendarEvent::attendees),
      base::json_field("location", &CalendarEvent::location),
      base::json_field("calendarName", &CalendarEvent::calendar_name),
      base::json_field("isAllDay", &CalendarEvent::is_all_day),
      base::json_field("source", &CalendarEvent::source));
};

// The array of records as compact JSON text (keys in the record's order, no blanks outside
// strings): the result form of the calendar commands. No records give "[]".
std::string calendar_events_json_text(const std::vector<CalendarEvent>& events);

// "2026-03-04T09:30:00+00:00"; a fraction only when not zero, with 3, 6 or 9 digits.
std::string calendar_utc_text(base::Timestamp instant);

// The wall-clock time "%-I:%M %p" ("2:05 PM", "12:00 AM") of `instant` shifted by
// `utc_offset`, the offset of the local zone in force at that instant.
std::string calendar_display_time(base::Timestamp instant, std::chrono::seconds utc_offset);

}  // namespace glimmerbox::connect
