#pragma once
// Naming speakers during calendar meetings (log target "glimmerbox_engine::calendar_speaker_id").
// Clients announce meetings on the event bus ("meeting_started", "meeting_ended"); while one
// with two or more attendees runs, a pass every 30 seconds looks at who has been heard since it
// began: the one unnamed voice on the user's input devices gets the user's name; in a two-person
// meeting the one unnamed output voice gets the other attendee's name, exactly as the calendar
// writes it; in larger meetings every unnamed output voice gets a note of the meeting in its
// metadata. A voice heard on both device kinds is ambiguous and left alone; so is one heard
// fewer than 3 times.
//
// Thread safety: one task drives an instance.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/time_source.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::db {
class DatabaseManager;
}
namespace glimmerbox::events {
class EventBus;
}

namespace glimmerbox::engine::meetings {

inline constexpr std::chrono::seconds kCalendarNamingPass{30};
inline constexpr std::int64_t kCalendarNamingMinTranscriptions = 3;

// The payload of "meeting_started" and "meeting_ended".
struct MeetingEventData {
  std::string app;
  base::Timestamp timestamp;
  std::optional<std::string> calendar_title;
  std::optional<std::vector<std::string>> calendar_attendees;

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("app", &MeetingEventData::app), base::json_field("timestamp", &MeetingEventData::timestamp),
      base::json_field("calendar_title", &MeetingEventData::calendar_title),
      base::json_field("calendar_attendees", &MeetingEventData::calendar_attendees));
};

// Whether a calendar attendee (a display name or an e-mail address) is the user: equal after
// trimming and lower-casing; or equal once the part after '@' is dropped and '.' and '_' read
// as spaces; or one of those normalised forms starts with the other followed by a space; or
// their first words (2 bytes or more) agree and one of them has more than one word.
[[nodiscard]] bool attendee_matches_user(std::string_view attendee, std::string_view user_name);

class CalendarSpeakerNaming {
 public:
  CalendarSpeakerNaming(std::shared_ptr<db::DatabaseManager> db, std::optional<std::string> user_name);

  // Starts tracking a meeting announced with two or more attendees, from `now`; false (and
  // nothing logged) otherwise.
  bool start_meeting(const MeetingEventData& event, base::Timestamp now);
  // Stops tracking; returns how many speakers the meeting named.
  std::size_t end_meeting();
  [[nodiscard]] bool tracking() const { return meeting_.has_value(); }

  // One pass over the voices heard between the meeting's start and `now`. Failures are logged
  // and leave the speaker for the next pass.
  base::Task<void> pass(base::Timestamp now);

 private:
  struct Meeting {
    base::Timestamp start;
    std::optional<std::string> title;
    std::vector<std::string> attendees;
    std::set<std::int64_t> named;
  };

  std::shared_ptr<db::DatabaseManager> db_;
  std::optional<std::string> user_name_;
  std::optional<Meeting> meeting_;
};

// The engine's task: announces itself, subscribes to both events on `bus` (the process-wide
// bus when null) and names speakers until cancelled or the bus ends. The pass time and the
// clock are parameters for tests.
base::Task<void> run_calendar_speaker_id(std::shared_ptr<db::DatabaseManager> db, std::optional<std::string> user_name,
                                         std::shared_ptr<events::EventBus> bus = nullptr,
                                         std::shared_ptr<base::TimeSource> clock = base::system_time_source(),
                                         std::chrono::milliseconds interval = kCalendarNamingPass);

}  // namespace glimmerbox::engine::meetings
