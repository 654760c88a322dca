// The statements of snapshot compaction on a migrated database.

#include "glimmerbox/db/compaction_queries.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/db/connection.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::db {
namespace {

using ::testing::ElementsAre;

class CompactionQueriesTest : public test::MigratedDatabaseTest {
 protected:
  void add_frame(int id, const std::string& device, const std::string& timestamp, const char* snapshot) {
    exec("INSERT INTO frames (id, timestamp, name, device_name, snapshot_path, offset_index) VALUES (" +
         std::to_string(id) + ", '" + timestamp + "', 'f', '" + device + "', " +
         (snapshot ? "'" + std::string(snapshot) + "'" : std::string("NULL")) + ", 0)");
  }
};

TEST_F(CompactionQueriesTest, SelectsSnapshotsOlderThanTheCutoffByDeviceThenTime) {
  add_frame(1, "monitor_2", "2024-05-01T10:00:00+00:00", "/d/1.jpg");
  add_frame(2, "monitor_10", "2024-05-01T10:00:05+00:00", "/d/2.jpg");
  add_frame(3, "monitor_10", "2024-05-01T10:00:01+00:00", "/d/3.jpg");
  add_frame(4, "monitor_10", "2024-05-01T10:00:02+00:00", nullptr);         // no snapshot
  add_frame(5, "monitor_10", "2024-05-01T10:10:00+00:00", "/d/5.jpg");      // exactly at the cutoff
  add_frame(6, "monitor_10", "2024-05-01T09:00:00+00:00", "cloud://blob/6");  // archived: no local file
  auto rows = runtime_.block_on(select_compaction_candidates(*db_, "2024-05-01T10:10:00+00:00"));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  std::vector<std::int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // Byte order of device names: monitor_10 before monitor_2.
  EXPECT_THAT(ids, ElementsAre(3, 2, 1));
  EXPECT_EQ((*rows)[0], (CompactionCandidate{3, "/d/3.jpg", "monitor_10", "2024-05-01T10:00:01+00:00"}));
}

// Nearly every frame lies before the cutoff: a selection led by the timestamp index reads the
// whole table on every pass, and one through the index of snapshot paths reads every snapshot
// row and sorts them all before keeping 5,000. The pass must walk an index in its own order that
// holds every column it reads: no table rows, no sort, and it stops at its limit.
// Going on after a cursor (the last row of a full selection) the walk resumes in the same
// index, also when the rows around the cursor share device, time and path.
TEST_F(CompactionQueriesTest, SelectionGoesOnAfterTheCursorAlsoAcrossTies) {
  add_frame(1, "monitor_1", "2024-05-01T10:00:00+00:00", "/old/a.jpg");
  add_frame(2, "monitor_1", "2024-05-01T10:00:00+00:00", "/old/a.jpg");
  add_frame(3, "monitor_1", "2024-05-01T10:00:00+00:00", "/old/a.jpg");
  add_frame(4, "monitor_1", "2024-05-01T10:00:00+00:00", "/old/b.jpg");
  add_frame(5, "monitor_1", "2024-05-01T10:00:01+00:00", "/d/5.jpg");
  add_frame(6, "monitor_2", "2024-05-01T09:00:00+00:00", "/d/6.jpg");
  add_frame(7, "monitor_0", "2024-05-01T11:00:00+00:00", "/d/7.jpg");  // too young
  add_frame(8, "monitor_0", "2024-05-01T09:30:00+00:00", "/d/8.jpg");  // sorts before the cursor
  const std::string cutoff = "2024-05-01T10:10:00+00:00";
  auto ids_after = [&](std::optional<CompactionCursor> after) {
    auto rows = runtime_.block_on(select_compaction_candidates(*db_, cutoff, std::move(after)));
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    std::vector<std::int64_t> ids;
    for (const auto& r : rows ? *rows : std::vector<CompactionCandidate>{}) ids.push_back(r.id);
    return ids;
  };
  EXPECT_THAT(ids_after(std::nullopt), ElementsAre(8, 1, 2, 3, 4, 5, 6));
  const CompactionCandidate second{2, "/old/a.jpg", "monitor_1", "2024-05-01T10:00:00+00:00"};
  EXPECT_THAT(ids_after(compaction_cursor_after(second)), ElementsAre(3, 4, 5, 6));
  const CompactionCandidate last{6, "/d/6.jpg", "monitor_2", "2024-05-01T09:00:00+00:00"};
  EXPECT_THAT(ids_after(compaction_cursor_after(last)), ElementsAre());
}

// Nearly every frame lies before the cutoff: a selection led by the timestamp index reads the
// whole table on every pass, and one through the index of snapshot paths reads every snapshot
// row and sorts them all before keeping 5,000. The pass must walk an index in its own order that
// holds every column it reads: no table rows, no sort, and it stops at its limit; going on after
// a cursor must search that index, not scan it from the start.
TEST_F(CompactionQueriesTest, SelectionWalksItsOwnIndexWithoutReadingRowsOrSorting) {
  add_frame(1, "m", "2024-05-01T10:00:00+00:00", "/d/1.jpg");
  for (const bool after : {false, true}) {
    auto details = runtime_.block_on(db_->read_pool->run([after](Connection& c) -> base::Result<std::vector<std::string>> {
      auto s = c.query("EXPLAIN QUERY PLAN " + std::string(compaction_select_sql(after)));
      if (!s) return base::fail(s.error());
      return s->fetch_all([](const Row& row) { return row.get<std::string>(3); });
    }));
    ASSERT_TRUE(details.has_value()) << details.error().message;
    std::string plan;
    for (const std::string& detail : *details) plan += detail + "; ";
    EXPECT_NE(plan.find("USING COVERING INDEX idx_frames_snapshot_compaction"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    if (after) {
      EXPECT_NE(plan.find("SEARCH frames USING COVERING INDEX idx_frames_snapshot_compaction ("), std::string::npos)
          << plan;
    }
  }
}

TEST_F(CompactionQueriesTest, TheNewestChunkOfADeviceWithItsFrames) {
  exec("INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '/d/compact_a.mp4', 'monitor_1'),"
       " (2, '/d/compact_b.mp4', 'monitor_1'), (3, '/d/compact_c.mp4', 'monitor_2'),"
       " (4, '/d/compact_empty.mp4', 'monitor_3'), (5, '/d/import.mp4', 'monitor_1')");
  for (int id = 1; id <= 5; ++id) {
    exec(fmt::format("INSERT INTO frames (id, timestamp, name, device_name, video_chunk_id, offset_index) VALUES "
                     "({}, '2024-05-01T10:00:0{}+00:00', 'f', 'monitor_1', {}, 0)",
                     id, id, id <= 2 ? 1 : 2));
  }
  struct Case {
    const char* device;
    std::optional<DeviceChunk> expected;
  };
  const Case cases[] = {
      // the newer of its two, neither the other device's newer one nor its own of another name
      {"monitor_1", DeviceChunk{"/d/compact_b.mp4", 3}},
      {"monitor_3", DeviceChunk{"/d/compact_empty.mp4", 0}},  // a chunk no frame points into
      {"monitor_9", std::nullopt},
  };
  for (const Case& c : cases) {
    auto chunk = runtime_.block_on(newest_device_chunk(*db_, c.device, "compact_"));
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    EXPECT_EQ(*chunk, c.expected) << c.device;
  }
}

TEST_F(CompactionQueriesTest, ClearsSnapshotPathsAcrossGroupsOfAHundred) {
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 250; ++i) {
    add_frame(i, "m", "2024-05-01T10:00:00+00:00", "/d/x.jpg");
    if (i != 7) ids.push_back(i);
  }
  ASSERT_TRUE(runtime_.block_on(clear_snapshot_paths(*db_, ids)).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames WHERE snapshot_path IS NOT NULL"), "1");
  EXPECT_EQ(scalar("SELECT id FROM frames WHERE snapshot_path IS NOT NULL"), "7");
}

TEST_F(CompactionQueriesTest, RepointsOnlyFramesThatStillHaveTheirSnapshot) {
  exec("INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES (9, '/d/c.mp4', 'm', 0.5)");
  add_frame(1, "m", "2024-05-01T10:00:00+00:00", "/d/1.jpg");
  add_frame(2, "m", "2024-05-01T10:00:01+00:00", nullptr);  // cleared meanwhile
  add_frame(3, "m", "2024-05-01T10:00:02+00:00", "/d/3.jpg");
  auto changed = runtime_.block_on(repoint_frames_to_chunk(*db_, 9, {{1, 0}, {2, 1}, {3, 2}}));
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(*changed, 2u);
  EXPECT_EQ(scalar("SELECT group_concat(id || ':' || IFNULL(video_chunk_id, '-') || ':' || offset_index || ':' || "
                   "IFNULL(snapshot_path, '-'), ' ') FROM frames"),
            "1:9:0:- 2:-:0:- 3:9:2:-");
}

TEST(RepointFramesSql, InlinesOffsetsAndBindsTheIds) {
  const std::vector<ChunkPosition> group{{10, 0}, {11, 1}};
  EXPECT_EQ(repoint_frames_sql(group),
            "UPDATE frames SET video_chunk_id = ?1, offset_index = CASE id WHEN 10 THEN 0 WHEN 11 THEN 1 ELSE "
            "offset_index END, snapshot_path = NULL WHERE id IN (?2,?3) AND snapshot_path IS NOT NULL");
}

}  // namespace
}  // namespace glimmerbox::db
