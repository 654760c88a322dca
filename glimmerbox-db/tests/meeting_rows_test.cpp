#include "glimmerbox/db/meeting_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::db {
namespace {

using namespace std::chrono_literals;

TEST(MeetingTimeText, MillisecondsAndZ) {
  EXPECT_EQ(meeting_time_text(*base::parse_rfc3339("2025-01-31T09:00:00.5Z")), "2025-01-31T09:00:00.500Z");
  // Truncated, never rounded into the next millisecond.
  EXPECT_EQ(meeting_time_text(*base::parse_rfc3339("2025-01-31T09:00:00.999999Z")), "2025-01-31T09:00:00.999Z");
}

class MeetingRowsTest : public test::MigratedDatabaseTest {
 protected:
  template <class T>
  T run(base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  void add_meeting(int id, const std::string& start, const std::string& end, const std::string& app = "zoom") {
    exec("INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app, title) VALUES (" + std::to_string(id) +
         ", '" + start + "', " + (end.empty() ? "NULL" : "'" + end + "'") + ", '" + app + "', 't" + std::to_string(id) +
         "')");
  }
  std::vector<std::int64_t> ids_of(const std::vector<MeetingRecord>& meetings) {
    std::vector<std::int64_t> ids;
    for (const auto& m : meetings) ids.push_back(m.id);
    return ids;
  }
};

TEST_F(MeetingRowsTest, OpenEndReopenAndClose) {
  const std::string before = meeting_time_text(base::now_utc());
  auto id = run(insert_meeting(*db_, "zoom", "manual", "standup", std::nullopt));
  ASSERT_TRUE(id.has_value()) << id.error().message;
  const std::string where = " FROM meetings WHERE id = " + std::to_string(*id);
  const std::string start = scalar("SELECT meeting_start" + where);
  EXPECT_GE(start, before);
  ASSERT_EQ(start.size(), 24u) << start;
  EXPECT_EQ(start.back(), 'Z');
  EXPECT_EQ(scalar("SELECT meeting_end IS NULL AND attendees IS NULL AND detection_source = 'manual'" + where), "1");

  ASSERT_TRUE(run(end_meeting(*db_, *id)).has_value());
  EXPECT_GE(scalar("SELECT meeting_end" + where), start);
  ASSERT_TRUE(run(end_meeting(*db_, *id + 100)).has_value()) << "an unknown id is no error";

  // The persister finds the meeting that just ended and reopens it.
  auto recent = run(find_recent_meeting(*db_, "zoom", 120));
  ASSERT_TRUE(recent.has_value()) << recent.error().message;
  ASSERT_TRUE(recent->has_value());
  EXPECT_EQ((*recent)->id, *id);
  EXPECT_EQ((*recent)->title, std::optional<std::string>("standup"));
  auto other_app = run(find_recent_meeting(*db_, "teams", 120));
  ASSERT_TRUE(other_app.has_value());
  EXPECT_FALSE(other_app->has_value());

  ASSERT_TRUE(run(reopen_meeting(*db_, *id)).has_value());
  EXPECT_EQ(scalar("SELECT meeting_end IS NULL" + where), "1");

  add_meeting(50, "2025-01-01T10:00:00.000Z", "");
  add_meeting(51, "2025-01-01T11:00:00.000Z", "2025-01-01T11:30:00.000Z");
  auto closed = run(close_open_meetings(*db_));
  ASSERT_TRUE(closed.has_value()) << closed.error().message;
  EXPECT_EQ(*closed, 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings WHERE meeting_end IS NULL"), "0");
  EXPECT_EQ(scalar("SELECT meeting_end FROM meetings WHERE id = 51"), "2025-01-01T11:30:00.000Z");
}

TEST_F(MeetingRowsTest, FindRecentIgnoresMeetingsEndedBeforeCutoff) {
  add_meeting(1, "2025-01-01T10:00:00.000Z", meeting_time_text(base::now_utc() - 300s));
  add_meeting(2, "2025-01-01T10:00:00.000Z", meeting_time_text(base::now_utc() - 60s));
  add_meeting(3, "2025-01-01T10:00:00.000Z", meeting_time_text(base::now_utc() - 30s));
  add_meeting(4, "2025-01-01T10:00:00.000Z", "");
  auto found = run(find_recent_meeting(*db_, "zoom", 120));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->id, 3);
  auto none = run(find_recent_meeting(*db_, "zoom", 10));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(MeetingRowsTest, ListBoundsLimitAndOffset) {
  for (int i = 1; i <= 5; ++i) add_meeting(i, "2025-01-0" + std::to_string(i) + "T10:00:00.000Z", "");
  struct Case {
    std::optional<std::string> start, end;
    std::uint32_t limit, offset;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {std::nullopt, std::nullopt, 10, 0, {5, 4, 3, 2, 1}},
      {std::nullopt, std::nullopt, 2, 1, {4, 3}},
      {"2025-01-02T10:00:00.000Z", std::nullopt, 10, 0, {5, 4, 3, 2}},
      {std::nullopt, "2025-01-03T10:00:00.000Z", 2, 0, {3, 2}},  // end alone is ?1, limit ?2
      {"2025-01-02T00:00:00.000Z", "2025-01-04T10:00:00.000Z", 10, 1, {3, 2}},
  };
  for (const Case& c : cases) {
    auto listed = run(list_meetings(*db_, c.start, c.end, c.limit, c.offset));
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ(ids_of(*listed), c.ids) << c.start.value_or("-") << " " << c.end.value_or("-");
  }
}

TEST_F(MeetingRowsTest, UpdateOnlyGivenFields) {
  add_meeting(1, "2025-01-01T10:00:00.000Z", "2025-01-01T11:00:00.000Z");
  ASSERT_TRUE(run(update_meeting(*db_, 1, MeetingUpdate{.title = "Retro", .meeting_app = "teams"})).has_value());
  EXPECT_EQ(scalar("SELECT meeting_start || '|' || meeting_end || '|' || title || '|' || meeting_app FROM meetings"),
            "2025-01-01T10:00:00.000Z|2025-01-01T11:00:00.000Z|Retro|teams");
  ASSERT_TRUE(run(update_meeting(*db_, 1, MeetingUpdate{})).has_value());
  ASSERT_TRUE(run(update_meeting(*db_, 1, MeetingUpdate{.meeting_start = "2025-01-01T09:00:00.000Z",
                                                       .meeting_end = "2025-01-01T12:00:00.000Z",
                                                       .attendees = "a, b"}))
                  .has_value());
  EXPECT_EQ(scalar("SELECT meeting_start || '|' || meeting_end || '|' || title || '|' || attendees FROM meetings"),
            "2025-01-01T09:00:00.000Z|2025-01-01T12:00:00.000Z|Retro|a, b");
}

TEST_F(MeetingRowsTest, MergeKeepsSmallestIdAndSpansAll) {
  add_meeting(3, "2025-01-01T10:00:00.000Z", "2025-01-01T10:30:00.000Z");
  add_meeting(5, "2025-01-01T09:00:00.000Z", "2025-01-01T09:20:00.000Z");
  add_meeting(7, "2025-01-01T11:00:00.000Z", "");  // still open: counts with its start
  add_meeting(9, "2025-01-01T08:00:00.000Z", "2025-01-01T13:00:00.000Z");
  auto merged = run(merge_meetings(*db_, {7, 3, 5}));
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_EQ(merged->id, 3);
  EXPECT_EQ(merged->meeting_start, "2025-01-01T09:00:00.000Z");
  EXPECT_EQ(merged->meeting_end, std::optional<std::string>("2025-01-01T11:00:00.000Z"));
  EXPECT_EQ(merged->title, std::optional<std::string>("t3"));
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM meetings ORDER BY id)"), "3,9");

  auto twice = run(merge_meetings(*db_, {9, 9}));
  ASSERT_TRUE(twice.has_value()) << twice.error().message;
  EXPECT_EQ(twice->meeting_end, std::optional<std::string>("2025-01-01T13:00:00.000Z"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings"), "2");
}

TEST_F(MeetingRowsTest, MergeWithoutKeptMeetingDeletesNothing) {
  add_meeting(5, "2025-01-01T09:00:00.000Z", "2025-01-01T09:20:00.000Z");
  auto merged = run(merge_meetings(*db_, {5, 2}));
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().code, base::ErrorCode::kNotFound);
  EXPECT_EQ(merged.error().message, "meeting not found: 2");
  EXPECT_EQ(scalar("SELECT meeting_start FROM meetings WHERE id = 5"), "2025-01-01T09:00:00.000Z");

  // None of the ids exists: refused as not found, not failed on the empty span.
  auto none = run(merge_meetings(*db_, {40, 41}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, base::ErrorCode::kNotFound);
  EXPECT_EQ(none.error().message, "meeting not found: 40");

  auto empty = run(merge_meetings(*db_, {}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "no meeting ids to merge");
}

TEST_F(MeetingRowsTest, MemoryRows) {
  auto id = run(insert_memory(*db_, "likes tea", "user", std::nullopt, std::nullopt, 0.75, std::nullopt));
  ASSERT_TRUE(id.has_value()) << id.error().message;
  const std::string where = " FROM memories WHERE id = " + std::to_string(*id);
  EXPECT_EQ(scalar("SELECT tags || '|' || importance || '|' || (source_context IS NULL) || '|' || (frame_id IS NULL)" +
                   where),
            "[]|0.75|1|1");

  exec("UPDATE memories SET updated_at = '2000-01-01T00:00:00.000Z'");
  ASSERT_TRUE(run(update_memory(*db_, *id, MemoryUpdate{})).has_value());
  EXPECT_GT(scalar("SELECT updated_at" + where), "2000-01-01T00:00:00.000Z") << "always refreshed";
  EXPECT_EQ(scalar("SELECT content || '|' || tags || '|' || importance" + where), "likes tea|[]|0.75");

  ASSERT_TRUE(
      run(update_memory(*db_, *id, MemoryUpdate{.content = "likes green tea", .importance = 0.5})).has_value());
  EXPECT_EQ(scalar("SELECT content || '|' || tags || '|' || importance" + where), "likes green tea|[]|0.5");
  // The full-text index follows the content.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'green'"), "1");

  ASSERT_TRUE(run(delete_memory(*db_, *id)).has_value());
  ASSERT_TRUE(run(delete_memory(*db_, *id)).has_value()) << "an unknown id is no error";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories"), "0");
}

TEST_F(MeetingRowsTest, UiEventBatch) {
  NewUiEvent typed;
  typed.timestamp = *base::parse_rfc3339("2025-01-31T12:00:00.25Z");
  typed.event_type = UiEventType::kText;
  typed.text_content = "año";  // three characters, four bytes
  typed.button = 255;
  typed.key_code = 65535;
  typed.delta_y = -120;
  NewUiEvent click;
  click.timestamp = *base::parse_rfc3339("2025-01-31T12:00:01Z");
  click.event_type = UiEventType::kAppSwitch;
  click.element_bounds = "{}";

  auto written = run(insert_ui_events_batch(*db_, {typed, click}));
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(scalar("SELECT timestamp || '|' || event_type || '|' || text_length || '|' || button || '|' || key_code || "
                   "'|' || delta_y FROM ui_events WHERE event_type = 'text'"),
            "2025-01-31T12:00:00.250+00:00|text|4|255|65535|-120");
  EXPECT_EQ(scalar("SELECT (text_length IS NULL) || element_bounds FROM ui_events WHERE event_type = 'app_switch'"),
            "1{}");

  auto none = run(insert_ui_events_batch(*db_, {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

TEST_F(MeetingRowsTest, UiEventBatchIsAllOrNothing) {
  exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON ui_events WHEN NEW.session_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'bad event'); END");
  std::vector<NewUiEvent> events(4);
  events[2].session_id = "bad";
  auto written = run(insert_ui_events_batch(*db_, events));
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message.find("bad event"), std::string::npos) << written.error().message;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ui_events"), "0");

  // The failed batch left no transaction or permit behind.
  events[2].session_id = "fine";
  auto retried = run(insert_ui_events_batch(*db_, events));
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ui_events"), "4");
}

}  // namespace
}  // namespace glimmerbox::db
