// The start-up sweep of leftover snapshots: in a data folder holding snapshots named by rows
// (also by rows written before the folder was moved), snapshots no row names, snapshots newer
// than the newest frame or being written, and files of other names, only the leftovers go.

#include "glimmerbox/engine/media/snapshot_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::engine::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SnapshotSweepTest : public test::MigratedDatabaseTest {
 protected:
  // A file at `relative` below the data folder, last written `age` before now.
  fs::path file(const std::string& relative, fs::file_time_type::duration age = 1h) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "jpeg";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }
  void add_frame(const std::string& timestamp, const std::string& snapshot_path) {
    exec("INSERT INTO frames (timestamp, app_name, snapshot_path) VALUES ('" + timestamp + "', 'Editor', " +
         (snapshot_path.empty() ? std::string("NULL") : "'" + snapshot_path + "'") + ")");
  }
  std::size_t sweep() {
    auto removed = runtime_.block_on(remove_orphan_snapshots(db_, dir_, fs::file_time_type::clock::now()));
    EXPECT_TRUE(removed.has_value()) << removed.error().message;
    return removed.value_or(0);
  }
};

TEST_F(SnapshotSweepTest, OnlyOldSnapshotsThatNoFrameNamesAreRemoved) {
  // 2025-03-01T10:00:00Z is 1740823200000 ms; the newest frame is 10:00:03.
  const std::string day = "data/2025-03-01/";
  const fs::path named = file(day + "1740823201000_m1.jpg");
  const fs::path named_before_move = file(day + "1740823202000_m1.jpg");
  add_frame("2025-03-01T10:00:01+00:00", named.string());
  add_frame("2025-03-01T10:00:02+00:00", "/home/before/.glimmerbox/data/2025-03-01/1740823202000_m1.jpg");
  add_frame("2025-03-01T10:00:03+00:00", "");  // compacted: its snapshot is gone

  const std::vector<fs::path> leftovers = {
      file(day + "1740823200000_m1.jpg"),
      file(day + "1740823201000_m2.jpg"),  // another monitor at a named frame's time
  };
  const std::vector<fs::path> kept = {
      named,
      named_before_move,
      file(day + "1740823204000_m1.jpg"),       // newer than the newest frame
      file(day + "1740823200500_m1.jpg", -1h),  // written after the sweep began
      file(day + "notes.jpg"),
      file(day + "1740823200000_m1.jpeg"),
      file(day + "01740823200000_m1.jpg"),       // not how the writer spells the time
      file(day + "1740823200000_m1.jpg.tmp"),
      file(day + "1740823200000_1.jpg"),
      file(day + "compact_monitor_1_1740823200000.mp4"),
      file("data/2025-02-28/1740823200000_m1.jpg"),  // the time is not of that day
      file("data/1740823200000_m1.jpg"),             // not in a day folder
      file("2025-03-01/1740823200000_m1.jpg"),       // outside the media folder
  };
  fs::create_symlink(named, dir_ / day / "1740823200100_m1.jpg");
  fs::create_directory(dir_ / day / "1740823200200_m1.jpg");

  EXPECT_EQ(sweep(), leftovers.size());
  for (const fs::path& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(dir_ / day / "1740823200100_m1.jpg"));
  EXPECT_TRUE(fs::is_directory(dir_ / day / "1740823200200_m1.jpg"));
  EXPECT_EQ(sweep(), 0u);
}

TEST_F(SnapshotSweepTest, WithoutFramesNothingIsRemoved) {
  const fs::path snapshot = file("data/2025-03-01/1740823200000_m1.jpg");
  EXPECT_EQ(sweep(), 0u);
  EXPECT_TRUE(fs::exists(snapshot));
}

}  // namespace
}  // namespace glimmerbox::engine::media
