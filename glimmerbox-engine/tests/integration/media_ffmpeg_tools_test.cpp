// The ffmpeg and ffprobe helpers against the real programs: scaled frames for search results
// (one at a time and several of a chunk in one run),
// frame files for the frame endpoints with missing and damaged videos told apart, media
// validation and the metadata cache.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/media/chunk_frame_reader.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/media/media_validation.h"
#include "glimmerbox/engine/media/scaled_frame.h"
#include "glimmerbox/engine/media/scaled_frame_batch.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class VideoUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe"); }

  static void ffmpeg(std::vector<std::string> args) {
    base::ProcessOptions options;
    options.program = "ffmpeg";
    options.args = {"-v", "error", "-y"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto out = base::run_process(options, 60000ms);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message);
  }
  LocalMediaPath local(const fs::path& path) {
    auto p = LocalMediaPath::resolve(dir_.path(), path.string());
    EXPECT_TRUE(p.has_value());
    return *p;
  }
  // "<width>,<height>\n" of the base64 JPEG text `b64`, as ffprobe reads it.
  static std::string probed_size(const std::string& b64) {
    base::ProcessOptions decode;
    decode.program = "/bin/sh";
    decode.args = {"-c", "base64 -d | ffprobe -v error -show_entries stream=width,height -of csv=p=0 -"};
    auto probed = base::run_process(decode, 30000ms, b64);
    return probed ? probed->out : probed.error().message;
  }
  void write_bytes(const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, '\x11');
  }

  test::TempDir dir_;
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
};

// Snapshots as capture writes them (JPEG), pictures of other kinds and a frame of a video
// chunk: each scaled to three quarters. Seeking in a single JPEG gives no frame at all, so a
// picture is read whole, whatever the offset.
TEST_F(VideoUtilsTest, ScaledFrameIsThreeQuartersOfTheSourceAsBase64Jpeg) {
  struct Case {
    const char* file;
    std::vector<std::string> make;
    std::int64_t offset_ms;
  };
  const std::vector<Case> cases = {
      {"snapshot.jpg", {"-frames:v", "1"}, 0},
      {"snapshot_named.bin", {"-frames:v", "1", "-f", "image2", "-c:v", "mjpeg"}, 0},
      {"screen.png", {"-frames:v", "1"}, 0},
      {"chunk.mp4", {"-frames:v", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p"}, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = dir_.path() / c.file;
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=1"};
    args.insert(args.end(), c.make.begin(), c.make.end());
    args.push_back(file.string());
    ffmpeg(args);
    auto b64 = runtime_.block_on(extract_frame_scaled(local(file), c.offset_ms));
    ASSERT_TRUE(b64.has_value()) << b64.error().message;
    EXPECT_THAT(*b64, StartsWith("/9j/"));  // FF D8 FF
    EXPECT_EQ(probed_size(*b64), "1440,810\n");
  }
}

TEST_F(VideoUtilsTest, ScaledFrameFailuresCarryFfmpegsWords) {
  const fs::path missing = dir_.path() / "missing.mp4";
  auto failed = runtime_.block_on(extract_frame_scaled(local(missing), 1500));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, StartsWith("ffmpeg process failed: "));
  EXPECT_THAT(failed.error().message, HasSubstr("No such file"));
  // A seek past the only frame of a video: ffmpeg succeeds and writes nothing.
  const fs::path video = dir_.path() / "one.mp4";
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x64:rate=1", "-frames:v", "1", "-c:v", "libx264", "-pix_fmt",
          "yuv420p", video.string()});
  auto empty = runtime_.block_on(extract_frame_scaled(local(video), 5000));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "failed to extract frame: no data received");
}

// The frames of a search page cut together are the very images the one-by-one cut gives, in
// the order asked for, from a chunk with its key frames far apart (as the recorder's are); an
// offset past the end gives fewer images, which is an error the caller falls back on.
TEST_F(VideoUtilsTest, FramesCutTogetherAreTheFramesCutOneByOne) {
  const fs::path video = dir_.path() / "chunk.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=2", "-frames:v", "120", "-c:v", "libx265", "-preset",
          "ultrafast", "-x265-params", "log-level=error:keyint=100", "-pix_fmt", "yuv420p", video.string()});
  const std::vector<std::int64_t> offsets_ms = {3500, 4000, 27000, 51500, 59500};
  auto together = runtime_.block_on(extract_frames_scaled(local(video), offsets_ms, 2.0));
  ASSERT_TRUE(together.has_value()) << together.error().message;
  ASSERT_EQ(together->size(), offsets_ms.size());
  for (std::size_t i = 0; i < offsets_ms.size(); ++i) {
    auto alone = runtime_.block_on(extract_frame_scaled(local(video), offsets_ms[i]));
    ASSERT_TRUE(alone.has_value()) << alone.error().message;
    EXPECT_EQ((*together)[i], *alone) << "the frame at " << offsets_ms[i] << " ms";
  }
  EXPECT_NE((*together)[0], (*together)[1]);

  auto past_end = runtime_.block_on(extract_frames_scaled(local(video), {59500, 90000}, 2.0));
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error().message, "ffmpeg gave 1 frames of 2");
  auto missing = runtime_.block_on(extract_frames_scaled(local(dir_.path() / "gone.mp4"), {0, 500}, 2.0));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, StartsWith("ffmpeg process failed: "));
}

// Frames cut by one run are the very pictures each frame's own cut gives, named by offset in
// order, from a chunk whose key frames are far apart; the run stops at the chunk's last frame.
TEST_F(VideoUtilsTest, FramesCutInOneRunAreTheFramesCutAlone) {
  const fs::path video = dir_.path() / "chunk.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=1", "-frames:v", "60", "-c:v", "libx265", "-preset",
          "ultrafast", "-x265-params", "log-level=error:keyint=50", "-pix_fmt", "yuv420p", video.string()});
  // The prefix handed out before ffmpeg starts names the files, so that a picture can be
  // served while the run goes on.
  std::string prefix;
  auto files = runtime_.block_on(
      extract_video_frame_files(local(video), 40, 8, "10", [&prefix](const std::string& p) { prefix = p; }));
  ASSERT_TRUE(files.has_value()) << files.error().message;
  ASSERT_EQ(files->size(), 8u);
  for (std::int64_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*files)[static_cast<std::size_t>(i)], prefix + std::to_string(40 + i) + ".jpg");
  }
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (std::int64_t i = 0; i < 8; ++i) {
    auto alone = runtime_.block_on(extract_video_frame_file(local(video), 40 + i, "10"));
    ASSERT_TRUE(alone.has_value()) << alone.error().message;
    EXPECT_TRUE(bytes((*files)[static_cast<std::size_t>(i)]) == bytes(*alone)) << "offset " << 40 + i;
  }
  EXPECT_TRUE(bytes((*files)[0]) != bytes((*files)[1]));

  auto to_the_end = runtime_.block_on(extract_video_frame_files(local(video), 57, 10, "10"));
  ASSERT_TRUE(to_the_end.has_value()) << to_the_end.error().message;
  EXPECT_EQ(to_the_end->size(), 3u);
  auto past_end = runtime_.block_on(extract_video_frame_files(local(video), 60, 2, "10"));
  ASSERT_FALSE(past_end.has_value());
  auto missing = runtime_.block_on(extract_video_frame_files(local(dir_.path() / "gone.mp4"), 0, 2, "10"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, StartsWith("VIDEO_NOT_FOUND: "));
}

// A snapshot scaled in this process is the same 3/4 picture ffmpeg gives of it.
TEST_F(VideoUtilsTest, SnapshotsScaleInProcessToThreeQuarters) {
  const fs::path image = dir_.path() / "snapshot.jpg";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=1", "-frames:v", "1", image.string()});
  std::ifstream in(image, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto scaled = scale_jpeg_snapshot(bytes);
  ASSERT_TRUE(scaled.has_value()) << scaled.error().message;
  EXPECT_EQ(probed_size(*scaled), "1440,810\n");
  auto junk = scale_jpeg_snapshot("not a picture");
  ASSERT_FALSE(junk.has_value());
  EXPECT_THAT(junk.error().message, StartsWith("snapshot: "));
}

// A clip with open GOPs and B-frames (a key frame every 10 frames): the frame shown just before
// each key frame is decoded after it. A seek to that frame lands on the key frame, and a cut
// used to come back with the key frame's picture (and a run of cuts from there named every
// picture after the frame before it). Each cut, alone or in a run, must give the picture the
// same frame has in a decode from the start of the chunk, as must the export's frame reader and
// the search pictures.
TEST_F(VideoUtilsTest, LeadingPicturesOfOpenGopKeyFramesAreCutAsThemselves) {
  const fs::path video = dir_.path() / "open_gop.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=1", "-frames:v", "40", "-c:v", "libx265", "-preset",
          "ultrafast", "-x265-params", "log-level=error:open-gop=1:keyint=10:min-keyint=10:scenecut=0:bframes=3",
          "-pix_fmt", "yuv420p", "-tag:v", "hvc1", video.string()});
  // ffprobe's packets: "<pts>,<dts>,<flags>" in decoding order.
  base::ProcessOptions probe;
  probe.program = "ffprobe";
  probe.args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,dts_time,flags", "-of",
                "csv=p=0", video.string()};
  auto packets = base::run_process(probe, 30000ms);
  ASSERT_TRUE(packets && packets->status.success()) << (packets ? packets->err : packets.error().message);
  std::map<long, double> dts_of;  // frame (its time in whole seconds at 1 fps) -> decoding time
  std::map<long, bool> key;
  std::istringstream lines(packets->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string pts, dts, flags;
    std::getline(fields, pts, ',');
    std::getline(fields, dts, ',');
    std::getline(fields, flags, ',');
    const long frame = std::lround(std::stod(pts));
    dts_of[frame] = std::stod(dts);
    key[frame] = flags.starts_with("K");
  }
  ASSERT_EQ(dts_of.size(), 40u);
  // The leading pictures: shown just before a key frame and decoded after it.
  const std::vector<std::int64_t> leading = {9, 19, 29};
  for (const std::int64_t frame : leading) {
    ASSERT_TRUE(key[frame + 1]) << "frame " << frame + 1 << " is no key frame";
    ASSERT_GT(dts_of[frame], dts_of[frame + 1]) << "frame " << frame << " is no leading picture";
  }
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The reference: every frame from one decode from the start.
  auto whole = runtime_.block_on(extract_video_frame_files(local(video), 0, 40, "10"));
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  ASSERT_EQ(whole->size(), 40u);
  for (const std::int64_t frame : leading) {
    const std::string& reference = (*whole)[static_cast<std::size_t>(frame)];
    ASSERT_NE(bytes(reference), bytes((*whole)[static_cast<std::size_t>(frame + 1)]));
    auto alone = runtime_.block_on(extract_video_frame_file(local(video), frame, "10"));
    ASSERT_TRUE(alone.has_value()) << alone.error().message;
    EXPECT_TRUE(bytes(*alone) == bytes(reference)) << "frame " << frame << " cut alone";
    auto run = runtime_.block_on(extract_video_frame_files(local(video), frame, 3, "10"));
    ASSERT_TRUE(run.has_value()) << run.error().message;
    ASSERT_EQ(run->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(bytes((*run)[i]) == bytes((*whole)[static_cast<std::size_t>(frame) + i]))
          << "frame " << frame + static_cast<std::int64_t>(i) << " of a run from " << frame;
    }
  }
  // The export's reader, from a leading picture and from the start.
  auto info = runtime_.block_on(get_video_metadata("/usr/bin/ffmpeg", local(video)));
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_GT(info->reorder_depth, 0);
  const auto read = [&](const std::vector<std::int64_t>& offsets) {
    std::vector<std::vector<std::uint8_t>> pictures;
    auto reader = ChunkFrameReader::open("ffmpeg", local(video), offsets, *info);
    EXPECT_TRUE(reader.has_value()) << reader.error().message;
    if (!reader) return pictures;
    for (;;) {
      auto next = reader->next();
      EXPECT_TRUE(next.has_value()) << next.error().message;
      if (!next || !*next) break;
      pictures.push_back(std::move((*next)->pixels));
    }
    EXPECT_TRUE(reader->finish().has_value());
    return pictures;
  };
  const auto from_start = read({0, 19, 20});
  const auto from_leading = read({19, 20});
  ASSERT_EQ(from_start.size(), 3u);
  ASSERT_EQ(from_leading.size(), 2u);
  EXPECT_TRUE(from_leading[0] == from_start[1]);
  EXPECT_TRUE(from_leading[1] == from_start[2]);
  EXPECT_TRUE(from_start[1] != from_start[2]);
  // The search pictures, one alone and a run of several from a leading picture.
  auto scaled_from_start = runtime_.block_on(extract_frames_scaled(local(video), {0, 19000, 20000}, 1.0, info->reorder_depth));
  ASSERT_TRUE(scaled_from_start.has_value()) << scaled_from_start.error().message;
  auto scaled_run = runtime_.block_on(extract_frames_scaled(local(video), {19000, 20000}, 1.0, info->reorder_depth));
  ASSERT_TRUE(scaled_run.has_value()) << scaled_run.error().message;
  ASSERT_EQ(scaled_run->size(), 2u);
  EXPECT_EQ((*scaled_run)[0], (*scaled_from_start)[1]);
  EXPECT_EQ((*scaled_run)[1], (*scaled_from_start)[2]);
  auto scaled_alone = runtime_.block_on(extract_frame_scaled(local(video), 19000, info->reorder_depth, 1.0));
  ASSERT_TRUE(scaled_alone.has_value()) << scaled_alone.error().message;
  EXPECT_EQ(*scaled_alone, (*scaled_from_start)[1]);
  EXPECT_NE((*scaled_from_start)[1], (*scaled_from_start)[2]);
}

TEST_F(VideoUtilsTest, FrameFilesTellMissingFromDamagedVideos) {
  write_bytes(dir_.path() / "empty.mp4", 0);
  write_bytes(dir_.path() / "small.mp4", 1023);
  struct Case {
    const char* file;
    std::string message;
  };
  const Case cases[] = {
      {"absent.mp4", "VIDEO_NOT_FOUND: " + (dir_.path() / "absent.mp4").string()},
      {"empty.mp4", "VIDEO_CORRUPTED: empty file " + (dir_.path() / "empty.mp4").string()},
      {"small.mp4", "VIDEO_CORRUPTED: file too small (1023 bytes) " + (dir_.path() / "small.mp4").string()},
  };
  for (const auto& c : cases) {
    auto r = runtime_.block_on(extract_video_frame_file(local(dir_.path() / c.file), 0, "10"));
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_EQ(r.error().message, c.message);
  }
  // 1024 bytes pass the size check; the junk then fails in ffmpeg, not as too small.
  write_bytes(dir_.path() / "junk.mp4", 1024);
  auto junk = runtime_.block_on(extract_video_frame_file(local(dir_.path() / "junk.mp4"), 0, "10"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_THAT(junk.error().message, ::testing::Not(HasSubstr("too small")));
}

TEST_F(VideoUtilsTest, FrameFilesAreNewForEveryExtractionAndClampedToTheLastFrame) {
  const fs::path video = dir_.path() / "ten.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-t", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p",
          video.string()});
  auto first = runtime_.block_on(extract_video_frame_file(local(video), 20, "10"));
  auto second = runtime_.block_on(extract_video_frame_file(local(video), 20, "10"));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_NE(*first, *second);
  EXPECT_THAT(fs::path(*first).filename().string(), StartsWith("frame_20_"));
  EXPECT_TRUE(fs::exists(*first));
  // The folder is private to this user.
  const auto perms = fs::status(fs::path(*first).parent_path()).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(VideoUtilsTest, ValidationAndTheMetadataCache) {
  const fs::path video = dir_.path() / "clip.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=5", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
          video.string()});
  EXPECT_TRUE(runtime_.block_on(validate_media_file(local(video))).has_value());

  const fs::path cut = dir_.path() / "cut.mp4";
  {
    std::ifstream in(video, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary) << content.substr(0, content.size() / 3);
  }
  auto invalid = runtime_.block_on(validate_media_file(local(cut)));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "invalid media file: " + cut.string());
  auto missing = runtime_.block_on(validate_media_file(local(dir_.path() / "nope.mp4")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "media file does not exist: " + (dir_.path() / "nope.mp4").string());

  auto info = runtime_.block_on(get_video_metadata("/usr/bin/ffmpeg", local(video)));
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_DOUBLE_EQ(info->fps, 5.0);
  EXPECT_NEAR(info->duration, 2.0, 0.05);
  // A second call is answered from the cache, even though the file is gone now.
  fs::remove(video);
  auto again = runtime_.block_on(get_video_metadata("/usr/bin/ffmpeg", local(video)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *info);
  // Failures are not cached.
  auto failed = runtime_.block_on(get_video_metadata("/usr/bin/ffmpeg", local(dir_.path() / "nope.mp4")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, StartsWith("ffprobe failed: "));
  EXPECT_FALSE(VideoMetadataCache::global().get((dir_.path() / "nope.mp4").string()).has_value());
}

// The threads of a process once it waits to open a FIFO for reading (its kernel wait channel
// says so), that is once the program is loaded and its own code has begun; -1 when it never got
// there within 20 s.
int threads_when_waiting_for_fifo(int pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  for (int i = 0; i < 2000; ++i) {
    std::string wchan;
    std::getline(std::ifstream(proc / "wchan"), wchan);
    if (wchan == "wait_for_partner") {
      int count = 0;
      std::error_code ec;
      for (fs::directory_iterator it(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
      return ec ? -1 : count;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// ffmpeg and ffprobe load OpenBLAS, whose start makes a spinning thread for every core the
// process may use, before the program's own code runs; on many cores that pool took as much CPU
// as a frame cut's own work. A tool run as every cut and probe is runs without it: the same
// ffmpeg, blocked opening its input (a FIFO nobody writes yet), has its one thread where a plain
// start of it has a thread more for each further core.
TEST_F(VideoUtilsTest, MediaToolsStartWithoutAThreadForEveryCore) {
  const fs::path fifo = dir_.path() / "input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> args{"-v", "error", "-f", "rawvideo", "-s", "16x16", "-i", "file:" + fifo.string(),
                                      "-f", "null", "-"};
  // Lets the tool go on: it reads the end of its input at once and exits.
  const auto release = [&fifo] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  };

  base::ProcessOptions plain;
  plain.program = "ffmpeg";
  plain.args = args;
  auto bare = base::spawn_process(plain);
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  const int bare_threads = threads_when_waiting_for_fifo(bare->pid());
  release();
  ASSERT_TRUE(bare->wait(base::deadline_after(30s)).has_value());

  std::atomic<int> pid{0};
  ToolStarter starter;
  starter.start = [&pid](const base::ProcessOptions& options) -> base::Result<base::Child> {
    auto child = base::spawn_process(options);
    if (child) pid.store(child->pid());
    return child;
  };
  std::optional<base::Result<base::ProcessOutput>> ran;
  std::thread running([&] { ran = runtime_.block_on(run_media_tool("ffmpeg", args, 30000ms, false, starter)); });
  for (int i = 0; i < 500 && pid.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  const int tool_threads = pid.load() == 0 ? -1 : threads_when_waiting_for_fifo(pid.load());
  release();
  running.join();
  ASSERT_TRUE(ran && ran->has_value());

  ASSERT_GT(bare_threads, 0);
  EXPECT_EQ(tool_threads, 1) << "a plain start has " << bare_threads;
  // On one core the pool has no thread to add.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(cores), &cores), 0);
  if (CPU_COUNT(&cores) > 1) {
    EXPECT_GT(bare_threads, tool_threads);
  }
}

}  // namespace
}  // namespace glimmerbox::engine::media
