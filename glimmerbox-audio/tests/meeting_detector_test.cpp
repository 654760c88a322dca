#include "glimmerbox/audio/meeting_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "glimmerbox/test/manual_clock.h"

namespace glimmerbox::audio {
namespace {

using namespace std::chrono_literals;

class MeetingDetectorTest : public ::testing::Test {
 protected:
  std::int64_t now_ms() const { return static_cast<std::int64_t>(clock_->unix_ms()); }
  void two_way_audio() {
    detector_.record_audio_activity(DeviceType::kInput);
    detector_.record_audio_activity(DeviceType::kOutput);
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  MeetingDetector detector_{clock_};
};

TEST_F(MeetingDetectorTest, RecognisesMeetingProgramsAndSitesByNameAndTitle) {
  struct Case {
    const char* app;
    std::optional<std::string> title;
    std::optional<std::string> source;  // none: not a meeting
  };
  const Case cases[] = {
      {"Zoom.exe", std::nullopt, "Zoom.exe"},
      {"Microsoft Teams", "Standup", "Microsoft Teams"},
      {"Google Chrome", "Weekly sync - JITSI Meet", "Google Chrome (jitsi)"},
      {"chrome.exe", "https://meet.google.com/abc-defg-hij", "chrome.exe (meet.google.com)"},
      {"Firefox", "teams.microsoft.com and jitsi", "Firefox (teams.microsoft.com)"},  // table order wins
      {"gedit", "notes about jitsi", std::nullopt},  // a title names a site only in a browser
      {"Google Chrome", std::nullopt, std::nullopt},
      {"Google Chrome", "zoom.us pricing", std::nullopt},  // the host alone is not a meeting room
      {"exe", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MeetingDetector detector(clock_);
    detector.on_app_switch(c.app, c.title);
    EXPECT_EQ(detector.is_in_meeting(), c.source.has_value()) << c.app;
    EXPECT_EQ(detector.meeting_source(), c.source) << c.app;
  }
}

TEST_F(MeetingDetectorTest, ShortLooksAwayKeepTheMeetingAndSixtySecondsEndIt) {
  detector_.on_app_switch("zoom", std::nullopt);
  detector_.on_app_switch("gedit", "notes");
  clock_->advance(59s);
  detector_.on_app_switch("gedit", "notes");
  detector_.check_grace_period();
  EXPECT_TRUE(detector_.is_in_meeting());

  // Back to the meeting: the 60 seconds start again from here.
  detector_.on_app_switch("zoom", std::nullopt);
  detector_.on_app_switch("gedit", "notes");
  clock_->advance(59s);
  detector_.check_grace_period();
  EXPECT_TRUE(detector_.is_in_meeting());
  clock_->advance(1s);
  detector_.check_grace_period();
  EXPECT_FALSE(detector_.is_in_meeting());
  EXPECT_EQ(detector_.meeting_source(), std::nullopt);
}

TEST_F(MeetingDetectorTest, GracePeriodCountsFromLeavingTheProgramNotFromReachingIt) {
  detector_.on_app_switch("zoom", std::nullopt);
  clock_->advance(10min);
  detector_.check_grace_period();
  EXPECT_TRUE(detector_.is_in_meeting()) << "never ends while the program is in front";
  // A long meeting survives a short look elsewhere, and ends 60 s after leaving.
  detector_.on_app_switch("gedit", std::nullopt);
  EXPECT_TRUE(detector_.is_in_meeting());
  clock_->advance(59s);
  detector_.on_app_switch("firefox", std::nullopt);
  EXPECT_TRUE(detector_.is_in_meeting());
  clock_->advance(1s);
  detector_.check_grace_period();
  EXPECT_FALSE(detector_.is_in_meeting());
}

TEST_F(MeetingDetectorTest, TwoWayAudioShortlyAfterAMeetingProgramIsAMeeting) {
  detector_.on_app_switch("zoom", std::nullopt);
  detector_.on_app_switch("gedit", std::nullopt);
  clock_->advance(61s);
  detector_.check_grace_period();
  ASSERT_FALSE(detector_.is_in_meeting());

  // 299 s after the program was seen, with sound both ways: a meeting, and the window slides.
  clock_->advance(238s);
  two_way_audio();
  EXPECT_TRUE(detector_.is_in_meeting());
  EXPECT_EQ(detector_.meeting_source(), "audio (recent meeting app)");
  clock_->advance(200s);
  two_way_audio();
  EXPECT_TRUE(detector_.is_in_meeting()) << "each confirmation moves the 300-second window";

  // Silence for 45 s ends it, and two-way audio within the next 120 s does not restart it.
  clock_->advance(45s);
  EXPECT_FALSE(detector_.is_in_meeting());
  two_way_audio();
  EXPECT_FALSE(detector_.has_recent_two_way_audio());
  EXPECT_FALSE(detector_.is_in_meeting());
  clock_->advance(120s);
  two_way_audio();
  EXPECT_TRUE(detector_.has_recent_two_way_audio());
}

TEST_F(MeetingDetectorTest, AudioAloneThreeHundredSecondsAfterTheProgramIsNoMeeting) {
  detector_.on_app_switch("zoom", std::nullopt);
  detector_.on_app_switch("gedit", std::nullopt);
  clock_->advance(300s);
  detector_.check_grace_period();
  two_way_audio();
  EXPECT_FALSE(detector_.is_in_meeting());
  // One direction only is no conversation.
  MeetingDetector fresh(clock_);
  fresh.on_app_switch("zoom", std::nullopt);
  fresh.on_app_switch("gedit", std::nullopt);
  clock_->advance(61s);
  fresh.check_grace_period();
  fresh.record_audio_activity(DeviceType::kOutput);
  EXPECT_FALSE(fresh.is_in_meeting());
  EXPECT_TRUE(fresh.is_in_meeting_or_output_active());
}

TEST_F(MeetingDetectorTest, CurrentCalendarMeetingFollowsItsWindowSourceAndLength) {
  const std::int64_t ten = 1'750'000'000'000;  // 10:00, as a point of reference
  const std::int64_t hour = 3'600'000;
  const CalendarSignal one_attendee{"a", "solo", {"Ann"}, "system", ten, ten + hour};
  const CalendarSignal two_attendees{"b", "pair", {"Ann", "Bob"}, "system", ten, ten + hour};
  const CalendarSignal subscription{"c", "feed", {}, "ics", ten, ten + hour};
  const CalendarSignal five_hours{"d", "long", {"Ann", "Bob"}, "ics", ten, ten + 5 * hour};
  struct Case {
    std::vector<CalendarSignal> signals;
    std::int64_t at;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{one_attendee}, ten + 1, std::nullopt},
      {{two_attendees}, ten - 300'000, "b"},
      {{two_attendees}, ten - 300'001, std::nullopt},
      {{two_attendees}, ten + hour - 1, "b"},
      {{two_attendees}, ten + hour, std::nullopt},
      {{subscription}, ten, "c"},
      {{five_hours}, ten + 1, std::nullopt},
      {{one_attendee, subscription, two_attendees}, ten, "c"},  // list order
  };
  for (const Case& c : cases) {
    const auto current = find_current_calendar_meeting(c.signals, c.at);
    EXPECT_EQ(current ? std::optional<std::string>(current->id) : std::nullopt, c.found) << c.at - ten;
  }
}

TEST_F(MeetingDetectorTest, CalendarMeetingStartsWithAudioAndLastsWhileTheAppointmentRuns) {
  const std::int64_t now = now_ms();
  detector_.set_calendar_signals({{"1", "Planning", {"Ann", "Bob"}, "ics", now - 60'000, now + 600'000}});
  EXPECT_FALSE(detector_.is_in_meeting()) << "an appointment without sound is no meeting yet";
  detector_.record_audio_activity(DeviceType::kOutput);
  EXPECT_TRUE(detector_.is_in_meeting());
  EXPECT_EQ(detector_.meeting_source(), "calendar: Planning");
  ASSERT_TRUE(detector_.current_calendar_meeting());
  EXPECT_EQ(detector_.current_calendar_meeting()->title, "Planning");

  clock_->advance(5min);  // silent, but still flagged
  detector_.check_grace_period();
  EXPECT_TRUE(detector_.is_in_meeting());
  clock_->advance(5min);  // the appointment is over
  detector_.check_grace_period();
  EXPECT_FALSE(detector_.is_in_meeting());
}

TEST(MeetingTables, EntriesAreLowerCaseAndDistinct) {
  const MeetingTables& tables = default_meeting_tables();
  for (const auto* list : {&tables.meeting_apps, &tables.browsers, &tables.meeting_url_patterns}) {
    std::set<std::string> seen;
    for (const std::string& entry : *list) {
      EXPECT_TRUE(seen.insert(entry).second) << "twice: " << entry;
      for (char c : entry) EXPECT_FALSE(c >= 'A' && c <= 'Z') << entry;
    }
  }
}

}  // namespace
}  // namespace glimmerbox::audio
