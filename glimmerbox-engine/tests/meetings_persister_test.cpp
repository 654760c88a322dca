// The meeting persister over a real database and detector (the detector's time on a manual
// clock, the database's on the real one), and the naming of the user's dominant voice.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "glimmerbox/audio/meeting_detector.h"
#include "glimmerbox/engine/meetings/meeting_persister.h"
#include "glimmerbox/engine/meetings/speaker_naming.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/test/manual_clock.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::engine::meetings {
namespace {

using namespace std::chrono_literals;

class MeetingPersisterTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    persister_.emplace(db_, detector_, manual_);
  }
  void TearDown() override {
    persister_.reset();
    MigratedDatabaseTest::TearDown();
  }

  void pass() { runtime_.block_on(persister_->pass()); }
  // Moves the detector out of an application meeting: away for the whole grace period.
  void leave_meeting() {
    detector_->on_app_switch("gedit", std::nullopt);
    clock_->advance(61s);
  }
  std::string count(const std::string& where) { return scalar("SELECT COUNT(*) FROM meetings WHERE " + where); }
  void add_meeting(const std::string& app, const std::string& end_expression) {
    exec("INSERT INTO meetings (meeting_start, meeting_end, meeting_app) VALUES "
         "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour'), " +
         end_expression + ", '" + app + "')");
  }
  static std::string seconds_ago(int seconds) {
    return "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-" + std::to_string(seconds) + " seconds')";
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<audio::MeetingDetector> detector_ = std::make_shared<audio::MeetingDetector>(clock_);
  std::shared_ptr<server::ActiveMeetingCell> manual_ = std::make_shared<server::ActiveMeetingCell>();
  std::optional<MeetingPersister> persister_;
};

TEST_F(MeetingPersisterTest, StartUpClosesEveryRowLeftOpen) {
  add_meeting("zoom", "NULL");
  add_meeting("teams", "NULL");
  exec("INSERT INTO meetings (meeting_start, meeting_app, detection_source) VALUES ('2025-01-01T09:00:00.000Z', "
       "'notes', 'manual')");
  add_meeting("webex", "'2025-01-01T10:00:00.000Z'");
  runtime_.block_on(persister_->close_orphans());
  EXPECT_EQ(count("meeting_end IS NULL"), "0");
  EXPECT_EQ(count("meeting_end = '2025-01-01T10:00:00.000Z'"), "1") << "closed rows keep their end";
  EXPECT_EQ(count("meeting_end >= " + seconds_ago(60)), "3");
}

TEST_F(MeetingPersisterTest, OpensOnTheFirstMeetingPassAndClosesAfterTheGracePeriod) {
  detector_->on_app_switch("Zoom.exe", std::nullopt);
  pass();
  ASSERT_TRUE(persister_->tracking_id());
  const std::string id = std::to_string(*persister_->tracking_id());
  EXPECT_EQ(scalar("SELECT meeting_app || '|' || detection_source || '|' || IFNULL(title, 'NULL') || '|' || "
                   "IFNULL(attendees, 'NULL') || '|' || IFNULL(meeting_end, 'open') FROM meetings WHERE id = " + id),
            "Zoom.exe|app|NULL|NULL|open");
  EXPECT_EQ(scalar("SELECT length(meeting_start) = 24 AND meeting_start LIKE '____-__-__T__:__:__.___Z' FROM meetings"),
            "1");

  detector_->on_app_switch("gedit", std::nullopt);
  clock_->advance(59s);
  pass();
  EXPECT_EQ(count("meeting_end IS NULL"), "1") << "still within the grace period";
  clock_->advance(1s);
  pass();
  EXPECT_EQ(count("meeting_end IS NOT NULL AND id = " + id), "1");
  EXPECT_FALSE(persister_->tracking_id());
}

TEST_F(MeetingPersisterTest, ReopensOnlyARecentRowOfTheSameSource) {
  struct Case {
    const char* existing_app;
    int ended_ago;   // seconds
    bool reopened;
  };
  const Case cases[] = {{"zoom", 90, true}, {"zoom", 121, false}, {"teams", 10, false}};
  for (const Case& c : cases) {
    exec("DELETE FROM meetings");
    add_meeting(c.existing_app, seconds_ago(c.ended_ago));
    const std::string existing = scalar("SELECT MAX(id) FROM meetings");
    const std::string start = scalar("SELECT meeting_start FROM meetings");
    persister_.emplace(db_, detector_, manual_);
    detector_->on_app_switch("zoom", std::nullopt);
    pass();
    ASSERT_TRUE(persister_->tracking_id());
    EXPECT_EQ(std::to_string(*persister_->tracking_id()) == existing, c.reopened) << c.ended_ago;
    EXPECT_EQ(count("1"), c.reopened ? "1" : "2") << c.ended_ago;
    if (c.reopened) {
      EXPECT_EQ(scalar("SELECT IFNULL(meeting_end, 'open') || meeting_start FROM meetings"), "open" + start);
    }
    leave_meeting();
    pass();
  }
}

TEST_F(MeetingPersisterTest, TheLatestEndedRowOfTheSourceIsReopened) {
  add_meeting("zoom", seconds_ago(100));
  add_meeting("zoom", seconds_ago(20));
  add_meeting("zoom", seconds_ago(60));
  const std::string latest = scalar("SELECT id FROM meetings ORDER BY meeting_end DESC LIMIT 1");
  detector_->on_app_switch("zoom", std::nullopt);
  pass();
  ASSERT_TRUE(persister_->tracking_id());
  EXPECT_EQ(std::to_string(*persister_->tracking_id()), latest);
}

TEST_F(MeetingPersisterTest, ACurrentAppointmentLabelsTheRow) {
  const auto now = static_cast<std::int64_t>(clock_->unix_ms());
  detector_->set_calendar_signals({{"e1", "Planning", {"Ann", "Bob"}, "ics", now - 60'000, now + 1'800'000}});
  detector_->record_audio_activity(audio::DeviceType::kInput);
  detector_->on_app_switch("zoom", std::nullopt);
  pass();
  EXPECT_EQ(scalar("SELECT meeting_app || '|' || detection_source || '|' || title || '|' || attendees FROM meetings"),
            "zoom|calendar|Planning|Ann, Bob");
}

TEST_F(MeetingPersisterTest, AManualMeetingConsumesChangesInBothDirections) {
  {
    std::lock_guard lock(manual_->mutex);
    manual_->id = 7;
  }
  detector_->on_app_switch("zoom", std::nullopt);
  pass();
  EXPECT_EQ(count("1"), "0");
  {
    std::lock_guard lock(manual_->mutex);
    manual_->id.reset();
  }
  // The change was seen while the manual meeting ran: nothing opens now.
  pass();
  EXPECT_EQ(count("1"), "0");
  leave_meeting();
  pass();
  detector_->on_app_switch("zoom", std::nullopt);
  pass();
  EXPECT_EQ(count("meeting_end IS NULL"), "1") << "the next change opens a meeting again";
}

TEST_F(MeetingPersisterTest, AFailedInsertOrCloseIsTriedAgainOnTheNextPass) {
  exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  detector_->on_app_switch("zoom", std::nullopt);
  pass();
  EXPECT_EQ(count("1"), "0");
  EXPECT_FALSE(persister_->tracking_id());
  exec("DROP TRIGGER refuse_insert");
  pass();
  ASSERT_TRUE(persister_->tracking_id());
  const std::int64_t id = *persister_->tracking_id();
  EXPECT_EQ(count("meeting_end IS NULL"), "1");

  exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  leave_meeting();
  pass();
  EXPECT_EQ(persister_->pending_close(), id);
  EXPECT_EQ(count("meeting_end IS NULL"), "1");
  pass();
  EXPECT_EQ(count("meeting_end IS NULL"), "1");
  exec("DROP TRIGGER refuse_update");
  pass();
  EXPECT_EQ(count("meeting_end IS NULL"), "0");
  EXPECT_FALSE(persister_->pending_close());
}

TEST_F(MeetingPersisterTest, NoTrackedRowMeansAnEndWritesNothing) {
  {
    std::lock_guard lock(manual_->mutex);
    manual_->id = 3;
  }
  detector_->on_app_switch("zoom", std::nullopt);
  pass();  // consumed by the manual meeting
  {
    std::lock_guard lock(manual_->mutex);
    manual_->id.reset();
  }
  add_meeting("other", "NULL");
  leave_meeting();
  pass();
  EXPECT_EQ(count("meeting_end IS NULL"), "1") << "a row this persister did not open stays untouched";
}

// ---- Naming the dominant input voice

class DominantSpeakerTest : public test::MigratedDatabaseTest {
 protected:
  // `count` transcriptions of the speaker on an input or output device, each in its own chunk.
  void heard(int speaker, int count, bool input) {
    for (int i = 0; i < count; ++i) {
      const int chunk = next_chunk_++;
      exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (" + std::to_string(chunk) + ", 'c" +
           std::to_string(chunk) + ".mp4', '2025-01-01T10:00:00+00:00')");
      exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, speaker_id, "
           "is_input_device) VALUES (" +
           std::to_string(chunk) + ", 0, '2025-01-01T10:00:00+00:00', 'words', " + std::to_string(speaker) + ", " +
           (input ? "1" : "0") + ")");
    }
  }
  std::optional<std::int64_t> name_once() { return runtime_.block_on(name_dominant_input_speaker(*db_, "Ada")); }

  int next_chunk_ = 1;
};

TEST_F(DominantSpeakerTest, NamesTheMostHeardUnnamedInputVoiceOnePerPass) {
  exec("INSERT INTO speakers (id, name) VALUES (1, NULL), (2, ''), (3, NULL), (4, NULL), (5, 'Bob')");
  exec("UPDATE speakers SET hallucination = 1 WHERE id = 4");
  heard(1, 12, true);
  heard(2, 30, true);
  heard(3, 9, true);
  heard(3, 20, false);  // output-device transcriptions do not count
  heard(4, 40, true);   // a hallucination is never chosen
  heard(5, 50, true);   // already named

  EXPECT_EQ(name_once(), 2);
  EXPECT_EQ(name_once(), 1);
  EXPECT_EQ(name_once(), std::nullopt);
  heard(3, 1, true);  // its tenth input transcription
  EXPECT_EQ(name_once(), 3);
  EXPECT_EQ(scalar("SELECT group_concat(id || '=' || IFNULL(name, ''), ',') FROM speakers"), "1=Ada,2=Ada,3=Ada,4=,5=Bob");
}

TEST(UserName, BlankNamesCannotNameSpeakers) {
  EXPECT_FALSE(usable_user_name(std::nullopt));
  EXPECT_FALSE(usable_user_name(std::string(" \t ")));
  EXPECT_TRUE(usable_user_name(std::string(" Ada ")));
}

}  // namespace
}  // namespace glimmerbox::engine::meetings
