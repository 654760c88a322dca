#pragma once
// The engine's reading of one element of a "calendar_events" payload: the seven keys meeting
// detection needs. Display fields (startDisplay, endDisplay, location, calendarName) and keys it
// does not know are skipped. An element is either an object or an array of the seven values in
// the order below, which may stop after isAllDay. `start` and `end` stay text here; the reader of
// the batch parses them as RFC 3339.
//
// Includes the JSON library: the record's JSON form is its purpose.

#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/connect/calendar_event.h"

namespace glimmerbox::connect {

struct CalendarEventItem {
  std::string id;
  std::string title;
  std::string start;
  std::string end;
  std::vector<std::string> attendees;
  bool is_all_day = false;
  std::string source = std::string(kCalendarSourceNative);  // when the element gives none

  friend bool operator==(const CalendarEventItem&, const CalendarEventItem&) = default;
};

// A whole batch from its JSON value. Errors (kInvalidInput) name the element and the key:
// "[1]: missing field `attendees`", "[0].isAllDay: invalid type: ...".
[[nodiscard]] base::Result<std::vector<CalendarEventItem>> read_calendar_event_items(
    const nlohmann::ordered_json& data);

// The same from JSON text, where a key given twice in one element is also refused
// ("duplicate field `id` at line 1 column 22").
[[nodiscard]] base::Result<std::vector<CalendarEventItem>> parse_calendar_event_items(std::string_view text);

}  // namespace glimmerbox::connect

template <>
struct glimmerbox::base::JsonCodec<glimmerbox::connect::CalendarEventItem> {
  static nlohmann::ordered_json write(const glimmerbox::connect::CalendarEventItem& item);
  static Result<glimmerbox::connect::CalendarEventItem> read(const nlohmann::ordered_json& json,
                                                              detail::JsonReadContext& context);
};
