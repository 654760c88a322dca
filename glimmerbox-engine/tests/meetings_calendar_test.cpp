// The calendar bridge (bus batches into the detector's appointments, a calendar meeting opened
// from them) and the naming of speakers in calendar meetings, over a real database.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "glimmerbox/audio/meeting_detector.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/meetings/calendar_bridge.h"
#include "glimmerbox/engine/meetings/calendar_speaker_naming.h"
#include "glimmerbox/engine/meetings/meeting_persister.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/events/event_bus.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/manual_clock.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/wait_until.h"

namespace glimmerbox::engine::meetings {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

Json item(const std::string& id, const std::string& start, const std::string& end, const std::string& source,
          Json attendees = Json::array({"a", "b"}), bool all_day = false) {
  return Json{{"id", id},       {"title", "T " + id},      {"start", start},        {"end", end},
              {"attendees", attendees}, {"isAllDay", all_day}, {"source", source}};
}

std::vector<std::string> ids(const std::vector<audio::CalendarSignal>& signals) {
  std::vector<std::string> out;
  for (const auto& s : signals) out.push_back(s.id);
  return out;
}

// Polls `done` for up to five seconds; the tasks under test run on the fixture's runtime.
using test::wait_until;

class CalendarBridgeTest : public test::MigratedDatabaseTest {
 protected:
  std::optional<std::size_t> apply(Json data, std::string name = "calendar_events") {
    return bridge_.apply(events::Event{std::move(name), std::move(data)});
  }
  // RFC 3339 text of the manual clock's now plus `offset`.
  std::string at(std::chrono::milliseconds offset) {
    auto t = base::from_unix_millis(static_cast<std::int64_t>(clock_->unix_ms()) + offset.count());
    return base::format_rfc3339(*t);
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<audio::MeetingDetector> detector_ = std::make_shared<audio::MeetingDetector>(clock_);
  CalendarBridge bridge_{detector_};
};

TEST_F(CalendarBridgeTest, TimedAppointmentsBecomeSignalsInUtcMilliseconds) {
  test::LogCapture logs("glimmerbox_engine::calendar_bridge");
  const auto built = apply(Json::array({
      item("1", "2026-03-04T09:30:00+02:00", "2026-03-04T10:00:00.250+02:00", "native"),
      item("2", "2026-03-04T11:00:00Z", "2026-03-04T12:00:00Z", "native"),
      item("day", "2026-03-04T00:00:00+00:00", "2026-03-05T00:00:00+00:00", "native", Json::array(), true),
      item("bad", "next tuesday", "2026-03-04T12:00:00Z", "native"),
      item("3", "2026-03-04T13:00:00Z", "2026-03-04T14:00:00Z", "native"),
  }));
  ASSERT_EQ(built, 3u);
  EXPECT_EQ(ids(bridge_.signals()), (std::vector<std::string>{"1", "2", "3"}));
  const auto first = bridge_.signals().front();
  const auto utc_start = base::parse_rfc3339("2026-03-04T07:30:00Z");
  EXPECT_EQ(first.start_ms, base::to_unix_millis(*utc_start));
  EXPECT_EQ(first.end_ms - first.start_ms, 30 * 60 * 1000 + 250);
  EXPECT_EQ(first.attendees, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(logs.contains("debug: calendar bridge: received 5 events, 3 signals after filtering"));
  ASSERT_EQ(logs.texts("warning").size(), 1u);
  EXPECT_TRUE(logs.texts("warning")[0].starts_with("calendar bridge: failed to parse start 'next tuesday': "))
      << logs.texts("warning")[0];
}

TEST_F(CalendarBridgeTest, ABatchReplacesOnlyItsOwnSourceAndUnreadableBatchesChangeNothing) {
  const std::string s = "2026-03-04T09:00:00Z";
  const std::string e = "2026-03-04T10:00:00Z";
  ASSERT_EQ(apply(Json::array({item("i1", s, e, "ics"), item("n1", s, e, "native"), item("i2", s, e, "ics")})), 3u);
  // The first signal's source decides what is replaced.
  ASSERT_EQ(apply(Json::array({item("i3", s, e, "ics")})), 1u);
  EXPECT_EQ(ids(bridge_.signals()), (std::vector<std::string>{"n1", "i3"}));

  Json missing_attendees = Json::array({item("n2", s, e, "native")});
  missing_attendees[0].erase("attendees");
  struct Case {
    const char* what;
    std::string name;
    Json data;
    std::optional<std::size_t> result;
  };
  const Case cases[] = {
      {"an element without attendees", "calendar_events", missing_attendees, std::nullopt},
      {"data that is not an array", "calendar_events", Json{{"id", "x"}}, std::nullopt},
      {"another event's name", "meeting_started", Json::array({item("n3", s, e, "native")}), std::nullopt},
      {"an empty batch (a failed download)", "calendar_events", Json::array(), 0u},
      {"only all-day appointments", "calendar_events",
       Json::array({item("n4", s, e, "native", Json::array(), true)}), 0u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply(c.data, c.name), c.result) << c.what;
    EXPECT_EQ(ids(bridge_.signals()), (std::vector<std::string>{"n1", "i3"})) << c.what;
  }
}

TEST_F(CalendarBridgeTest, ARunningAppointmentOpensACalendarMeetingWithTitleAndAttendees) {
  auto manual = std::make_shared<server::ActiveMeetingCell>();
  MeetingPersister persister(db_, detector_, manual);
  Json batch = Json::array({item("m1", at(-10min), at(20min), "ics", Json::array({"Ada", "Charles Babbage"}))});
  batch[0]["title"] = "Design review";
  ASSERT_EQ(apply(batch), 1u);
  // A current appointment counts once the calendar flag is set or sound was heard.
  detector_->record_audio_activity(audio::DeviceType::kOutput);
  runtime_.block_on(persister.pass());
  ASSERT_TRUE(persister.tracking_id());
  EXPECT_EQ(scalar("SELECT detection_source || '|' || title || '|' || attendees FROM meetings"),
            "calendar|Design review|Ada, Charles Babbage");
}

TEST_F(CalendarBridgeTest, TheTaskFollowsTheBusUntilItEnds) {
  test::LogCapture logs("glimmerbox_engine::calendar_bridge");
  auto bus = events::EventBus::create();
  auto task = runtime_.spawn(run_calendar_bridge(detector_, bus), "bridge");
  Json batch = Json::array({item("m1", at(-1min), at(30min), "ics")});
  // The subscription is made on the runtime: send until the detector has the appointment.
  ASSERT_TRUE(wait_until([&] {
    (void)bus->send("calendar_events", batch);
    return detector_->current_calendar_meeting().has_value();
  }));
  EXPECT_EQ(detector_->current_calendar_meeting()->id, "m1");
  bus.reset();
  ASSERT_TRUE(task.join_blocking(base::deadline_after(5s)));
  EXPECT_TRUE(logs.contains("warning: calendar bridge: event stream ended"));
  EXPECT_TRUE(detector_->current_calendar_meeting()) << "the stored signals stay";
}

// ---- Naming speakers in calendar meetings

TEST(AttendeeMatchesUser, Rules) {
  struct Case {
    const char* attendee;
    const char* user;
    bool match;
  };
  const Case cases[] = {
      {"  ADA Lovelace ", "ada lovelace", true},           // trimmed, lower-cased
      {"ada.lovelace@example.com", "Ada Lovelace", true},  // address normalised
      {"ada_lovelace", "Ada Lovelace", true},
      {"Ada Lovelace (Analytical)", "Ada Lovelace", true},  // one begins with the other and a space
      {"Ada King", "Ada Lovelace", true},                   // first words agree, a space present
      {"ÉMILE Zola", "émile", true},                        // full Unicode lower-casing
      {"Ada", "Adam", false},
      {"A Smith", "A Jones", false},      // first word shorter than 2 bytes
      {"ada@one.org", "ada@two.org", true},  // both normalise to "ada"
      {"adam@x.org", "ada", false},
      {"", "Ada", false},
      {"Ada", "   ", false},
      {"Charles Babbage", "Ada Lovelace", false},
  };
  for (const Case& c : cases) EXPECT_EQ(attendee_matches_user(c.attendee, c.user), c.match) << c.attendee << " / " << c.user;
}

class CalendarNamingTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    exec("INSERT INTO speakers (id, name) VALUES (1, NULL), (2, ''), (3, NULL), (4, NULL), (5, 'Bob'), (6, NULL)");
  }
  // `count` transcriptions of the speaker `seconds_ago` before the real now.
  void heard(int speaker, int count, bool input, int seconds_ago = 10) {
    const std::string when = base::format_rfc3339(base::now_utc() - std::chrono::seconds(seconds_ago));
    for (int i = 0; i < count; ++i) {
      const int chunk = next_chunk_++;
      exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (" + std::to_string(chunk) + ", 'c" +
           std::to_string(chunk) + ".mp4', '" + when + "')");
      exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, speaker_id, "
           "is_input_device) VALUES (" + std::to_string(chunk) + ", 0, '" + when + "', 'words', " +
           std::to_string(speaker) + ", " + (input ? "1" : "0") + ")");
    }
  }
  static MeetingEventData meeting(std::vector<std::string> attendees, std::optional<std::string> title = {}) {
    return MeetingEventData{"calendar", base::now_utc(), std::move(title), std::move(attendees)};
  }
  void start(CalendarSpeakerNaming& naming, MeetingEventData event) {
    ASSERT_TRUE(naming.start_meeting(event, base::now_utc() - 60s));
  }
  void pass(CalendarSpeakerNaming& naming) { runtime_.block_on(naming.pass(base::now_utc())); }
  std::string names() { return scalar("SELECT group_concat(id || '=' || IFNULL(name, ''), ',') FROM speakers"); }

  int next_chunk_ = 1;
};

TEST_F(CalendarNamingTest, OneToOneMeetingNamesTheUserAndTheOtherAttendeeOnce) {
  test::LogCapture logs("glimmerbox_engine::calendar_speaker_id");
  heard(1, 3, true);
  heard(2, 4, false);
  heard(3, 2, false);              // too few to be a candidate
  heard(4, 5, true);               // heard on both device kinds: ambiguous
  heard(4, 5, false);
  heard(6, 9, true, 3600);         // before the meeting began
  CalendarSpeakerNaming naming(db_, "Ada Lovelace");
  start(naming, meeting({"ada.lovelace@example.com", "Charles Babbage"}));
  pass(naming);
  EXPECT_EQ(names(), "1=Ada Lovelace,2=Charles Babbage,3=,4=,5=Bob,6=");
  EXPECT_TRUE(logs.contains("info: speaker identification: named speaker 2 as 'Charles Babbage' "
                            "(sole unnamed output speaker in 1:1 meeting)"));

  // Speakers named in this meeting are not looked at again, even once renamed by the user.
  exec("UPDATE speakers SET name = '' WHERE id IN (1, 2)");
  pass(naming);
  EXPECT_EQ(names(), "1=,2=,3=,4=,5=Bob,6=");
  EXPECT_EQ(naming.end_meeting(), 2u);
  EXPECT_TRUE(logs.contains("info: speaker identification: meeting ended, named 2 speakers"));
}

TEST_F(CalendarNamingTest, AmbiguousOneToOneMeetingsAndCrowdedInputsNameNobody) {
  struct Case {
    const char* what;
    std::vector<std::string> attendees;
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {"both attendees are the user", {"Ada Lovelace", "ada.lovelace@example.com"}, "Ada Lovelace"},
      {"neither attendee is the user", {"Grace Hopper", "Charles Babbage"}, "Ada Lovelace"},
      {"no user's name", {"Ada Lovelace", "Charles Babbage"}, std::nullopt},
      {"a blank user's name", {"Ada Lovelace", "Charles Babbage"}, "  "},
  };
  heard(1, 3, true);
  heard(3, 3, true);  // two unnamed input voices: neither is the user for sure
  heard(2, 4, false);
  for (const Case& c : cases) {
    CalendarSpeakerNaming naming(db_, c.user);
    start(naming, meeting(c.attendees));
    pass(naming);
    EXPECT_EQ(names(), "1=,2=,3=,4=,5=Bob,6=") << c.what;
  }
}

TEST_F(CalendarNamingTest, GroupMeetingsNoteTheMeetingOnEveryUnnamedOutputVoice) {
  exec("UPDATE speakers SET metadata = '{\"audio_samples\":[\"x\"]}' WHERE id = 2");
  heard(2, 3, false);
  heard(3, 4, false);
  heard(5, 4, false);  // named already
  CalendarSpeakerNaming naming(db_, std::nullopt);
  start(naming, meeting({"Ada", "Charles", "Grace"}));
  pass(naming);
  // The note is merged into the metadata: the voice samples the speaker had stay.
  const std::string note = R"("last_meeting":"unknown meeting; attendees: Ada, Charles, Grace")";
  EXPECT_EQ(scalar("SELECT group_concat(id || '=' || IFNULL(metadata, 'NULL'), '|') FROM speakers WHERE id IN (2, 3, 5)"),
            R"(2={"audio_samples":["x"],)" + note + "}|3={" + note + "}|5=NULL");
  EXPECT_EQ(naming.end_meeting(), 0u);
}

TEST_F(CalendarNamingTest, MeetingsWithoutTwoAttendeesAreNotTracked) {
  test::LogCapture logs("glimmerbox_engine::calendar_speaker_id");
  CalendarSpeakerNaming naming(db_, "Ada");
  EXPECT_FALSE(naming.start_meeting(meeting({"Ada"}), base::now_utc()));
  EXPECT_FALSE(naming.start_meeting(MeetingEventData{"zoom", base::now_utc(), {}, {}}, base::now_utc()));
  EXPECT_FALSE(naming.tracking());
  EXPECT_TRUE(logs.lines().empty());
}

// The meetings the persister opens and closes drive the naming: nothing else announces them.
TEST_F(CalendarNamingTest, ThePersistersMeetingsDriveTheNamingOnTheBus) {
  test::LogCapture logs("glimmerbox_engine::calendar_speaker_id");
  auto bus = events::EventBus::create();
  auto task = runtime_.spawn(run_calendar_speaker_id(db_, "Ada Lovelace", bus, base::system_time_source(), 100ms),
                             "naming");
  ASSERT_TRUE(wait_until([&] { return logs.contains("info: speaker identification: started (user_name=Ada Lovelace)"); }));
  std::this_thread::sleep_for(100ms);  // both subscriptions are made
  auto detector = std::make_shared<audio::MeetingDetector>();
  const std::int64_t now_ms = base::to_unix_millis(base::now_utc());
  detector->set_calendar_signals({audio::CalendarSignal{"m1", "1:1", {"Ada Lovelace", "Charles Babbage"}, "ics",
                                                        now_ms - 60'000, now_ms + 1'800'000}});
  detector->record_audio_activity(audio::DeviceType::kOutput);
  MeetingPersister persister(db_, detector, std::make_shared<server::ActiveMeetingCell>(), bus);
  runtime_.block_on(persister.pass());
  ASSERT_TRUE(persister.tracking_id());
  ASSERT_TRUE(wait_until([&] { return logs.contains("info: speaker identification: meeting started with 2 attendees"); }));
  std::this_thread::sleep_for(20ms);
  heard(1, 3, true, 0);
  heard(2, 3, false, 0);
  ASSERT_TRUE(wait_until([&] { return names() == "1=Ada Lovelace,2=Charles Babbage,3=,4=,5=Bob,6="; })) << names();

  // The appointment is gone and no meeting program is in front: the persister ends the meeting.
  detector->set_calendar_signals({});
  runtime_.block_on(persister.pass());
  EXPECT_FALSE(persister.tracking_id());
  EXPECT_TRUE(wait_until([&] { return logs.contains("info: speaker identification: meeting ended, named 2 speakers"); }));
  EXPECT_EQ(logs.count_starting("info: speaker identification: meeting started"), 1u);
  task.cancel();
  EXPECT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

}  // namespace
}  // namespace glimmerbox::engine::meetings
