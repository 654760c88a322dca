#include "glimmerbox/connect/system_calendar.h"

#include <gtest/gtest.h>

#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::connect {
namespace {

using glimmerbox::test::at;

TEST(SystemCalendarRecords, CarryUtcTextsAndLocalClockTimesOfEachInstant) {
  SystemCalendarEvent overnight;
  overnight.id = "a1";
  overnight.title = "";
  overnight.attendees = {"Ann Lee", "Bob Stone"};
  overnight.calendar_name = "Personal";
  // Berlin leaves summer time at 01:00 UTC on 26 October 2025: the two ends of this
  // appointment are shown with different offsets.
  overnight.start = at("2025-10-26T00:30:00Z");
  overnight.end = at("2025-10-26T01:30:00.250Z");
  SystemCalendarEvent all_day;
  all_day.id = "a2";
  all_day.title = "Holiday";
  all_day.location = "Home";
  all_day.all_day = true;
  all_day.start = at("2025-10-26T23:00:00Z");  // local midnight
  all_day.end = at("2025-10-27T23:00:00Z");

  const auto records = to_calendar_events({overnight, all_day}, "Europe/Berlin");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].start, "2025-10-26T00:30:00+00:00");
  EXPECT_EQ(records[0].end, "2025-10-26T01:30:00.250+00:00");
  EXPECT_EQ(records[0].start_display, "2:30 AM");  // +02:00
  EXPECT_EQ(records[0].end_display, "2:30 AM");    // +01:00
  EXPECT_EQ(records[0].location, std::nullopt);
  EXPECT_EQ(records[0].attendees, overnight.attendees);
  EXPECT_EQ(records[0].calendar_name, "Personal");
  EXPECT_EQ(records[0].source, "native");
  // All-day appointments of the system calendar keep clock times.
  EXPECT_EQ(records[1].start_display, "12:00 AM");
  EXPECT_EQ(records[1].end_display, "12:00 AM");
  EXPECT_TRUE(records[1].is_all_day);
  EXPECT_EQ(records[1].location, "Home");
}

TEST(EdsSystemCalendar, WithoutASessionBusIsUnavailableAndWarnsOnce) {
  test::TempDir runtime;  // holds no "bus" socket
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  test::LogCapture log("glimmerbox_connect::system_calendar");
  const auto calendar = make_eds_system_calendar();
  for (int i = 0; i < 2; ++i) {
    const auto store = calendar->open_store();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().code, base::ErrorCode::kUnavailable);
    EXPECT_EQ(store.error().message, "system calendar unavailable: no session bus");
  }
  EXPECT_EQ(log.texts("warning"),
            std::vector<std::string>{"system calendar unavailable: no session bus"});
}

}  // namespace
}  // namespace glimmerbox::connect
