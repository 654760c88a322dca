#include "glimmerbox/connect/calendar_event.h"

#include <gtest/gtest.h>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::connect {
namespace {

using namespace std::chrono;

using glimmerbox::test::at;

TEST(CalendarEvent, JsonTextKeepsKeyOrderNullLocationAndEmptyAttendees) {
  CalendarEvent event;
  event.id = "ics-1";
  event.title = "Stand-up \"daily\"";
  event.start = "2026-03-04T09:30:00+00:00";
  event.end = "2026-03-04T10:00:00+00:00";
  event.start_display = "9:30 AM";
  event.end_display = "10:00 AM";
  event.calendar_name = "Work";
  event.source = std::string(kCalendarSourceIcs);
  EXPECT_EQ(calendar_events_json_text({event}),
            R"([{"id":"ics-1","title":"Stand-up \"daily\"","start":"2026-03-04T09:30:00+00:00",)"
            R"("end":"2026-03-04T10:00:00+00:00","startDisplay":"9:30 AM","endDisplay":"10:00 AM",)"
            R"("attendees":[],"location":null,"calendarName":"Work","isAllDay":false,"source":"ics"}])");
  EXPECT_EQ(calendar_events_json_text({}), "[]");
}

TEST(CalendarEvent, UtcTextWritesAFractionOnlyWhenThereIsOne) {
  const base::Timestamp whole = at("2026-03-04T09:30:00Z");
  EXPECT_EQ(calendar_utc_text(whole), "2026-03-04T09:30:00+00:00");
  EXPECT_EQ(calendar_utc_text(whole + milliseconds(250)), "2026-03-04T09:30:00.250+00:00");
  EXPECT_EQ(calendar_utc_text(whole + microseconds(250500)), "2026-03-04T09:30:00.250500+00:00");
  EXPECT_EQ(calendar_utc_text(whole + nanoseconds(1)), "2026-03-04T09:30:00.000000001+00:00");
}

TEST(CalendarEvent, DisplayTimeIsTwelveHourWallClockOfTheOffset) {
  struct Case {
    std::string_view utc;
    seconds offset;
    std::string_view shown;
  };
  const Case cases[] = {
      {"2026-03-04T14:05:00Z", seconds(0), "2:05 PM"},
      {"2026-03-04T00:00:00Z", seconds(0), "12:00 AM"},
      {"2026-03-04T12:00:00Z", seconds(0), "12:00 PM"},
      {"2026-03-04T09:05:59Z", seconds(0), "9:05 AM"},
      // The offset moves the wall clock across midnight in both directions.
      {"2026-03-04T23:30:00Z", hours(2), "1:30 AM"},
      {"2026-03-04T01:15:00Z", -hours(5), "8:15 PM"},
      {"2026-03-04T10:00:00Z", hours(5) + minutes(45), "3:45 PM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar_display_time(at(c.utc), c.offset), c.shown) << c.utc;
  }
}

}  // namespace
}  // namespace glimmerbox::connect
