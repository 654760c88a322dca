// Snapshot compaction against real ffmpeg and ffprobe: the chunk it writes, the frames it
// repoints, the snapshots it deletes, and what happens when the encode does not hold every
// frame. Frames are read back with the frame extraction the endpoints use.

#include "glimmerbox/engine/media/snapshot_compaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log_observer.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "../support/quiet_engine_config.h"

namespace glimmerbox::engine::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 960;
constexpr int kHeight = 540;

// A screen of text, different for each `line`: what consecutive snapshots of a document look
// like while it scrolls.
void make_text_jpeg(const fs::path& path, int line) {
  std::string text;
  for (int i = 0; i < 8; ++i) text += fmt::format("Line {} of the quarterly report, row {}\n", line + i, (line + i) * 7);
  base::ProcessOptions options;
  options.program = "convert";
  options.args = {"-size", fmt::format("{}x{}", kWidth, kHeight), "xc:white", "-font", "DejaVu-Sans",
                  "-pointsize", "28", "-fill", "black", "-annotate", "+20+40", text, "-quality", "90",
                  path.string()};
  auto out = base::run_process(options, 30000ms);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Peak signal-to-noise ratio of two images of one size over their colour channels, in dB.
double psnr(const RgbaImage& a, const RgbaImage& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.pixels.size() != b.pixels.size()) return 0;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a.pixels[i]) - static_cast<double>(b.pixels[i]);
    sum += d * d;
    ++n;
  }
  const double mse = sum / static_cast<double>(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

RgbaImage decode_file(const fs::path& path) {
  auto image = decode_image(read_bytes(path));
  EXPECT_TRUE(image.has_value()) << path << ": " << (image ? "" : image.error().message);
  return image ? *image : RgbaImage{};
}

nlohmann::json ffprobe_json(const std::string& path) {
  base::ProcessOptions options;
  options.program = "ffprobe";
  options.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,codec_tag_string,avg_frame_rate,nb_read_frames,width,height,pix_fmt",
                  "-of", "json", path};
  auto out = base::run_process(options, 60000ms);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message);
  return out ? nlohmann::json::parse(out->out) : nlohmann::json();
}

class CompactionTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    test::MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe", "convert");
    data_dir_ = dir_ / "data";
    day_dir_ = data_dir_ / "2026-01-01";
    fs::create_directories(day_dir_);
    fs::create_directories(dir_ / "reference");
    options_.data_dir = data_dir_;
    options_.frame_pause = 0ms;
    // Idle priority is the process layer's to test; here an encoder starved by the tests
    // running beside it would only make the run slow.
    options_.idle_priority = false;
    options_.group_pause = 0ms;
    options_.on_compacted = [this](std::span<const CompactedFrame> frames) {
      reported_.insert(reported_.end(), frames.begin(), frames.end());
    };
  }

  // `count` snapshots of `device`, one second apart, 20 minutes old, each kept also as a
  // reference copy. Returns their frame ids.
  std::vector<std::int64_t> add_snapshots(const std::string& device, int count) {
    std::vector<std::int64_t> ids;
    const auto start = base::now_utc() - 20min;
    for (int k = 0; k < count; ++k) {
      const fs::path path = day_dir_ / fmt::format("{}_{}.jpg", device, k);
      make_text_jpeg(path, k * 3);
      fs::copy_file(path, reference(device, k));
      db::WriteOp::InsertSnapshotFrame frame;
      frame.timestamp = start + std::chrono::seconds(k);
      frame.snapshot_path = path.string();
      frame.device_name = device;
      auto id = runtime_.block_on(db::insert_snapshot_frame(*db_, frame));
      EXPECT_TRUE(id.has_value()) << id.error().message;
      ids.push_back(id ? *id : 0);
    }
    return ids;
  }
  fs::path reference(const std::string& device, int k) { return dir_ / "reference" / fmt::format("{}_{}.jpg", device, k); }
  fs::path snapshot(const std::string& device, int k) { return day_dir_ / fmt::format("{}_{}.jpg", device, k); }

  fs::path data_dir_;
  fs::path day_dir_;
  CompactionOptions options_;
  std::vector<CompactedFrame> reported_;
};

TEST_F(CompactionTest, WritesAnHevcChunkWhoseFrameKIsSnapshotKAndRepointsTheFrames) {
  auto ids = add_snapshots("monitor_1", 6);
  // The third snapshot has gone missing: it takes no index and loses its pointer.
  fs::remove(snapshot("monitor_1", 2));

  auto selected = runtime_.block_on(run_compaction_cycle(db_, 100, options_));
  ASSERT_TRUE(selected.has_value()) << selected.error().message;
  EXPECT_EQ(selected->selected, 6u);
  EXPECT_EQ(selected->left_alone, 0u);
  EXPECT_FALSE(selected->resume);

  ASSERT_EQ(scalar("SELECT COUNT(*) FROM video_chunks"), "1");
  const std::string chunk = scalar("SELECT file_path FROM video_chunks");
  EXPECT_EQ(fs::path(chunk).parent_path(), day_dir_);
  EXPECT_THAT(fs::path(chunk).filename().string(), ::testing::StartsWith("compact_monitor_1_"));
  // Six frames over five seconds: 6 / 5 = 1.2 frames per second.
  EXPECT_EQ(scalar("SELECT CAST(fps * 1000 AS INTEGER) FROM video_chunks"), "1200");

  const auto probe = ffprobe_json(chunk);
  const auto& stream = probe.at("streams").at(0);
  EXPECT_EQ(stream.at("codec_name"), "hevc");
  EXPECT_EQ(stream.at("codec_tag_string"), "hvc1");
  EXPECT_EQ(stream.at("pix_fmt"), "yuv420p");
  EXPECT_EQ(stream.at("nb_read_frames"), "5");
  EXPECT_EQ(stream.at("width"), kWidth);
  EXPECT_EQ(stream.at("avg_frame_rate"), "6/5");

  // Rows: frame 2 is stale, the others point into the chunk with dense offsets.
  const std::vector<int> expected_offset{0, 1, -1, 2, 3, 4};
  for (int k = 0; k < 6; ++k) {
    const std::string where = fmt::format(" FROM frames WHERE id = {}", ids[k]);
    EXPECT_EQ(scalar("SELECT snapshot_path" + where), "NULL") << k;
    if (expected_offset[k] < 0) {
      EXPECT_EQ(scalar("SELECT video_chunk_id" + where), "NULL");
    } else {
      EXPECT_EQ(scalar("SELECT offset_index" + where), std::to_string(expected_offset[k])) << k;
      EXPECT_EQ(scalar("SELECT video_chunk_id" + where), scalar("SELECT id FROM video_chunks"));
      EXPECT_FALSE(fs::exists(snapshot("monitor_1", k))) << "compacted JPEG " << k << " was kept";
    }
  }
  ASSERT_EQ(reported_.size(), 5u);
  EXPECT_EQ(reported_[2], (CompactedFrame{chunk, ids[3], 2, 1.2}));

  // The frame served for offset k is snapshot k, and not its neighbour.
  auto chunk_path = LocalMediaPath::resolve(data_dir_, chunk);
  ASSERT_TRUE(chunk_path.has_value());
  const std::vector<int> snapshot_of_offset{0, 1, 3, 4, 5};
  for (int k = 0; k < 5; ++k) {
    auto extracted = runtime_.block_on(extract_video_frame_file(*chunk_path, k, "2"));
    ASSERT_TRUE(extracted.has_value()) << extracted.error().message;
    const RgbaImage got = decode_file(*extracted);
    const RgbaImage want = decode_file(reference("monitor_1", snapshot_of_offset[k]));
    EXPECT_GT(psnr(got, want), 35.0) << "offset " << k;
    const int neighbour = snapshot_of_offset[k == 4 ? 3 : k + 1];
    EXPECT_LT(psnr(got, decode_file(reference("monitor_1", neighbour))), 30.0) << "offset " << k;
  }
  // The metadata the endpoints read agrees with the row.
  auto info = runtime_.block_on(get_video_metadata("/usr/bin/ffmpeg", *chunk_path));
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_NEAR(info->fps, 1.2, 1e-9);
}

TEST_F(CompactionTest, AFailedEncodeLeavesEveryRowAndJpegAsItWas) {
  auto ids = add_snapshots("monitor_1", 4);
  // A snapshot that is not a JPEG at all: ffmpeg cannot decode it, so the chunk would hold
  // fewer pictures than frames were written.
  {
    std::ofstream corrupt(snapshot("monitor_1", 2), std::ios::binary | std::ios::trunc);
    corrupt << std::string(5000, '\x5a');
  }
  auto selected = runtime_.block_on(run_compaction_cycle(db_, 100, options_));
  ASSERT_TRUE(selected.has_value()) << selected.error().message;

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_chunks"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames WHERE snapshot_path IS NOT NULL AND video_chunk_id IS NULL"), "4");
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(fs::exists(snapshot("monitor_1", k))) << k;
  EXPECT_TRUE(reported_.empty());
  for (const auto& entry : fs::directory_iterator(day_dir_)) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::StartsWith("compact_")));
  }
  (void)ids;
}

TEST_F(CompactionTest, ASliceWithNoReadableSnapshotOnlyClearsItsPointers) {
  auto ids = add_snapshots("monitor_2", 2);
  for (int k = 0; k < 2; ++k) fs::remove(snapshot("monitor_2", k));
  auto selected = runtime_.block_on(run_compaction_cycle(db_, 100, options_));
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames WHERE snapshot_path IS NULL AND video_chunk_id IS NULL"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_chunks"), "0");
}

TEST_F(CompactionTest, SnapshotsOutsideTheDataFolderAreNeitherReadNorDeleted) {
  const fs::path outside = dir_ / "elsewhere.jpg";
  make_text_jpeg(outside, 1);
  db::WriteOp::InsertSnapshotFrame frame;
  frame.timestamp = base::now_utc() - 20min;
  frame.snapshot_path = outside.string();
  frame.device_name = "monitor_1";
  ASSERT_TRUE(runtime_.block_on(db::insert_snapshot_frame(*db_, frame)).has_value());
  auto selected = runtime_.block_on(run_compaction_cycle(db_, 100, options_));
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->left_alone, 1u);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(scalar("SELECT snapshot_path FROM frames"), outside.string());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_chunks"), "0");
}

// The engine as it starts, on a database whose oldest 5,100 snapshot frames name files outside
// the data folder (an old data folder, not found again below the current one), followed by
// 5,050 frames whose files were never written and a few real snapshots. Every selection of
// 5,000 used to return the same outside rows: the worker selected them again every few seconds
// and never reached the rest. Now the pass goes on past them: the missing pointers are cleared,
// the real snapshots compacted, the outside frames and files left as they were, and the worker
// then rests for its poll interval instead of selecting again.
TEST_F(CompactionTest, TheEngineGoesOnPastFramesOutsideTheDataFolderAndThenRests) {
  test::TempDir old_folder("gb-old-folder");
  const fs::path old_day = old_folder.path() / "2025-01-01";
  fs::create_directories(old_day);
  auto row_path = [](const fs::path& folder, const char* stem) {
    return "'" + (folder / stem).string() + "' || k || '.jpg'";
  };
  // Oldest first: 5,100 outside, then 5,050 never written, all of monitor_1.
  exec("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 5099) "
       "INSERT INTO frames (timestamp, name, device_name, snapshot_path, offset_index) "
       "SELECT printf('2025-01-01T%02d:%02d:%02d.000000+00:00', k / 3600, k / 60 % 60, k % 60), 'f', "
       "'monitor_1', " + row_path(old_day, "old_") + ", 0 FROM n");
  exec("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 5049) "
       "INSERT INTO frames (timestamp, name, device_name, snapshot_path, offset_index) "
       "SELECT printf('2025-06-01T%02d:%02d:%02d.000000+00:00', k / 3600, k / 60 % 60, k % 60), 'f', "
       "'monitor_1', " + row_path(day_dir_, "never_") + ", 0 FROM n");
  // Some of the old folder's files are there: they must be neither read nor deleted.
  for (int k = 0; k < 3; ++k) make_text_jpeg(old_day / fmt::format("old_{}.jpg", k), k);
  auto first = add_snapshots("monitor_1", 3);
  auto second = add_snapshots("monitor_2", 2);

  std::mutex mutex;
  std::vector<std::string> selections;  // the count of each selection, in order
  base::set_log_observer([&](const base::LogRecord& record) {
    constexpr std::string_view kFound = "snapshot compaction: found ";
    if (record.target != "glimmerbox_engine::snapshot_compaction" || !record.message.starts_with(kFound)) return;
    std::string count(record.message.substr(kFound.size()));
    count = count.substr(0, count.find(' '));
    std::lock_guard lock(mutex);
    selections.push_back(count);
  });
  auto selections_now = [&] {
    std::lock_guard lock(mutex);
    return selections;
  };

  host::EmbeddedServerConfig config = host::quiet_engine_config(dir_);
  config.compaction_start_delay = 0ms;
  config.compaction_backlog_pause = 200ms;
  // The CPU bound would stretch the pauses by the whole test process's CPU; this test is
  // about what each selection takes, not about how long the worker rests.
  config.compaction_backlog_cpu_share = 0;
  config.compaction_poll = std::chrono::hours(1);
  // As in the fixture: at idle priority the encoder gets nothing on a machine the tests beside
  // it keep busy (three frames took 53 s in the whole suite, none in 300 s beside busy loops).
  config.compaction_idle_priority = false;
  host::EngineRuntime engine(2);
  auto handle = engine.runtime().block_on(host::start_embedded_server(engine, config));
  ASSERT_TRUE(handle) << handle.error().message;

  const auto settled = [&] {
    return scalar("SELECT COUNT(*) FROM frames WHERE snapshot_path IS NOT NULL") == "5100" &&
           scalar("SELECT COUNT(*) FROM video_chunks") == "2";
  };
  // Until the work is done, or a fourth selection shows the worker going round again; the
  // limit is only a last resort.
  const auto limit = std::chrono::steady_clock::now() + 180s;
  while (!settled() && selections_now().size() <= 3 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(100ms);
  }
  const bool done = settled();
  // At rest: ten backlog pauses and more go by without another selection.
  if (done) std::this_thread::sleep_for(2s);
  const std::vector<std::string> seen = selections_now();
  engine.runtime().block_on(host::stop_embedded_server(std::move(*handle)));
  engine.shutdown();
  base::set_log_observer(nullptr);

  ASSERT_TRUE(done) << "not done: " << scalar("SELECT COUNT(*) FROM frames WHERE snapshot_path IS NOT NULL")
                    << " frames still name a snapshot, " << scalar("SELECT COUNT(*) FROM video_chunks")
                    << " chunks; selections: " << ::testing::PrintToString(seen);
  // The outside rows in full, then 100 outside and 4,900 missing (work, so the worker rests
  // and goes on after them), then the last 150 missing and the five real ones; nothing after.
  EXPECT_THAT(seen, ::testing::ElementsAre("5000", "5000", "155"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames WHERE snapshot_path LIKE '" + old_day.string() + "/%'"), "5100");
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(fs::exists(old_day / fmt::format("old_{}.jpg", k))) << k;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames WHERE snapshot_path IS NULL AND video_chunk_id IS NULL"), "5050");
  for (const auto id : first) {
    EXPECT_NE(scalar(fmt::format("SELECT video_chunk_id FROM frames WHERE id = {}", id)), "NULL") << id;
  }
  for (const auto id : second) {
    EXPECT_NE(scalar(fmt::format("SELECT video_chunk_id FROM frames WHERE id = {}", id)), "NULL") << id;
  }
}

// Whether `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// A chunk's key frames are spaced as the bytes a frame of the device's newest compacted chunk
// took ask for. Before the run the device has a compacted chunk of 4 GB for one frame, and a
// newer one of another name (an import) of 2 KB: the first chunk gets the fewest frames
// between key frames the spacing allows, where the import would give none inside. The chunks
// after it follow that first chunk, whose few lines of text take far fewer bytes and need no key
// frame inside 11 frames. Every frame of the first chunk, from either of its key frames, is
// still its own snapshot.
TEST_F(CompactionTest, LaterChunksOfADeviceGetKeyFramesAsTheBytesOfItsLastChunkAskFor) {
  const fs::path costly = day_dir_ / "compact_monitor_1_1.mp4";
  const fs::path imported = day_dir_ / "monitor_1_import.mp4";
  std::ofstream(costly).put('\0');
  fs::resize_file(costly, std::uintmax_t{4} << 30);  // sparse
  std::ofstream(imported) << std::string(2048, 'x');
  exec(fmt::format("INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '{}', 'monitor_1'), (2, '{}', "
                   "'monitor_1')",
                   costly.string(), imported.string()));
  exec("INSERT INTO frames (timestamp, name, device_name, video_chunk_id, offset_index) VALUES "
       "('2026-01-01T00:00:00+00:00', 'a', 'monitor_1', 1, 0), ('2026-01-01T00:00:01+00:00', 'b', 'monitor_1', 2, 0)");
  auto ids = add_snapshots("monitor_1", 33);
  options_.keyframe_decode_budget = std::chrono::seconds(1);
  auto cycle = runtime_.block_on(run_compaction_cycle(db_, 11, options_));
  ASSERT_TRUE(cycle.has_value()) << cycle.error().message;
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM video_chunks WHERE id > 2"), "3");
  for (int chunk = 0; chunk < 3; ++chunk) {
    SCOPED_TRACE(fmt::format("chunk {}", chunk));
    const std::string file =
        scalar(fmt::format("SELECT file_path FROM video_chunks WHERE id > 2 ORDER BY id LIMIT 1 OFFSET {}", chunk));
    base::ProcessOptions probe;
    probe.program = "ffprobe";
    probe.args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-of", "csv=p=0", file};
    auto packets = base::run_process(probe, 60000ms);
    ASSERT_TRUE(packets && packets->status.success()) << (packets ? packets->err : packets.error().message);
    std::vector<int> keyframes;
    std::istringstream lines(packets->out);
    int index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
      if (line.starts_with("K")) keyframes.push_back(index);
    }
    EXPECT_EQ(index, 11);
    const std::vector<int> expected =
        chunk == 0 ? std::vector<int>{0, static_cast<int>(kFewestKeyframeFrames)} : std::vector<int>{0};
    EXPECT_EQ(keyframes, expected);
  }
  auto first = LocalMediaPath::resolve(data_dir_, scalar("SELECT file_path FROM video_chunks WHERE id > 2 ORDER BY id LIMIT 1"));
  ASSERT_TRUE(first.has_value());
  for (const int k : {0, 9, 10}) {
    auto extracted = runtime_.block_on(extract_video_frame_file(*first, k, "2"));
    ASSERT_TRUE(extracted.has_value()) << extracted.error().message;
    EXPECT_GT(psnr(decode_file(*extracted), decode_file(reference("monitor_1", k))), 35.0) << "offset " << k;
  }
  (void)ids;
}

// The engine's stop cancels compaction while the encoder is busy (here one that never reads
// its input nor exits, so the task sits in a blocking write or wait): the task ends at once,
// the encoder's whole group is killed, and nothing was changed.
TEST_F(CompactionTest, ACancelledCompactionKillsTheEncoderAndLeavesRowsAndJpegs) {
  add_snapshots("monitor_1", 12);
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path pids = dir_ / "encoder.pids";
  {
    std::ofstream script(bin / "ffmpeg");
    script << "#!/bin/sh\nsleep 600 &\necho $$ $! > " << pids.string() << "\nwait\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  // The encoder's location is looked up once per process: this test needs a process of its
  // own (as ctest runs each test) for the fake to be the one found.
  const char* path = std::getenv("PATH");
  test::ScopedEnv fake_first("PATH", bin.string() + ":" + (path != nullptr ? path : ""));

  base::TaskHandle task = runtime_.spawn(
      [](std::shared_ptr<db::DatabaseManager> db, CompactionOptions options) -> base::Task<void> {
        auto cycle = run_compaction_cycle(std::move(db), 100, options);
        (void)co_await std::move(cycle);
      }(db_, options_),
      "compaction");
  pid_t encoder = 0, grandchild = 0;
  for (int i = 0; i < 1000 && grandchild == 0; ++i) {
    std::ifstream(pids) >> encoder >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0) << "the fake encoder never started";
  std::this_thread::sleep_for(500ms);  // into the blocking write or wait
  ASSERT_FALSE(task.finished());

  const auto cancelled = std::chrono::steady_clock::now();
  task.cancel();
  ASSERT_TRUE(task.join_blocking(base::deadline_after(5s))) << "compaction still running 5 s after its cancellation";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 3s);
  for (int i = 0; i < 200 && !(ended(encoder) && ended(grandchild)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(encoder));
  EXPECT_TRUE(ended(grandchild)) << "the encoder's group outlived the cancellation";

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_chunks"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames WHERE snapshot_path IS NOT NULL AND video_chunk_id IS NULL"), "12");
  for (int k = 0; k < 12; ++k) EXPECT_TRUE(fs::exists(snapshot("monitor_1", k))) << k;
  for (const auto& entry : fs::directory_iterator(day_dir_)) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::StartsWith("compact_")));
  }
  EXPECT_TRUE(reported_.empty());
}

}  // namespace
}  // namespace glimmerbox::engine::media
