// The frame export's disk budget and time: POST /frames/export of `--frames` (1,000) frames of
// one 1920x1080 H.265 chunk, through the whole HTTP stack (in-process engine server on
// loopback), against the same frames cut by the ffmpeg program to JPEG in the same run.
//
// Setup, in a private temporary data folder: one chunk of synthetic screen-like frames, encoded
// with libx265 at 1 frame per second as compaction encodes them, and one frame row per picture.
// While the export runs, a sampler (every 10 ms) adds up the bytes of every file in the places
// an export could keep temporary pictures: the data folder's tmp/ and the engine's cut-frames
// folder in TMPDIR (both private to this run); its peak is the export's temporary bytes. The
// process's resident memory is sampled beside it.
//
// Baselines, in the same run: the ffmpeg program cutting the same frames to JPEG files
// (`-q:v 2`, one process for the chunk): its time and the bytes of the files (what such an
// export holds on disk before it encodes); then the same JPEG files encoded into a video with
// the export's encoder settings (libx265 ultrafast, CRF 23): cut plus encode is the baseline of
// the whole export. For scale, the earlier form of the export (each frame cut alone as a
// 3840x2160 PNG at compression 0, the old 4K stills) on `--earlier` (20) frames, projected to
// the run's frame count.
//
// Also the export's own cut alone: the same frames read from the chunk as the export reads them
// (media::ChunkFrameReader, into memory), to set against the baseline's cut.
//
// Printed: each time in seconds, each peak in MB, and the ratios the goals name (temporary bytes
// at most 2x the JPEG cut's; time within 1.5x, the cut against the cut and the whole export
// against cut plus encode). Run it pinned: `taskset -c 0,1`.

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/scoped_env.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/engine/media/chunk_frame_reader.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_server.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_client.h"
#include "support/screen_frames.h"

namespace gb = glimmerbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gb::base::Result;
using gb::base::Task;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "export_bench: %s\n", what.c_str());
  std::exit(1);
}

// A screen of text: the shared synthetic screen at this benchmark's size.
std::vector<std::uint8_t> screen_jpeg(int k) {
  auto bytes = glimmerbox::bench::screen_jpeg(k, kWidth, kHeight);
  if (!bytes) die("encode: " + bytes.error().message);
  return *bytes;
}

void ffmpeg(std::vector<std::string> args) {
  gb::base::ProcessOptions options;
  options.program = "ffmpeg";
  options.args = {"-v", "error", "-y"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto out = gb::base::run_process(options, 3600s);
  if (!out || !out->status.success()) die("ffmpeg: " + (out ? out->err : out.error().message));
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Bytes of every regular file below `folder` (0 when it is not there).
std::uint64_t bytes_below(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Samples, until stopped, the peak of the bytes below `folders` and of the resident memory.
class PeakSampler {
 public:
  explicit PeakSampler(std::vector<fs::path> folders)
      : folders_(std::move(folders)), thread_([this] {
          while (!stop_.load()) {
            std::uint64_t bytes = 0;
            for (const fs::path& folder : folders_) bytes += bytes_below(folder);
            disk_peak_ = std::max<std::uint64_t>(disk_peak_, bytes);
            rss_peak_ = std::max<std::uint64_t>(rss_peak_, resident_bytes());
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  void stop() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t disk_peak() const { return disk_peak_; }
  std::uint64_t rss_peak() const { return rss_peak_; }

 private:
  std::vector<fs::path> folders_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> disk_peak_{0};
  std::atomic<std::uint64_t> rss_peak_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int frames = 1000;
  int earlier = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) frames = std::max(1, std::atoi(argv[++i]));
    if (arg == "--earlier" && i + 1 < argc) earlier = std::max(1, std::atoi(argv[++i]));
  }
  gb::base::LogConfig log_config;
  log_config.filter = std::getenv("GLIMMERBOX_BENCH_LOG") ? std::getenv("GLIMMERBOX_BENCH_LOG") : "warn";
  if (!gb::base::init_logging(log_config)) die("logging");

  std::string pattern = (fs::temp_directory_path() / "gb-export-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  const fs::path dir = pattern;
  const fs::path tmp = dir / "tmpdir";  // the engine's TMPDIR: where it would cut frames
  fs::create_directories(tmp);
  gb::base::ScopedEnv tmpdir("TMPDIR", tmp.string());

  // The chunk, encoded as compaction encodes it (HEVC, hvc1, yuv420p, ultrafast).
  std::fprintf(stderr, "writing a chunk of %d frames (%ux%u) in %s\n", frames, kWidth, kHeight, dir.c_str());
  const fs::path src = dir / "src";
  fs::create_directories(src);
  for (int k = 0; k < frames; ++k) {
    const auto bytes = screen_jpeg(k);
    std::ofstream(src / fmt::format("{:05}.jpg", k), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path chunk = dir / "data" / "monitor_1_chunk.mp4";
  fs::create_directories(chunk.parent_path());
  ffmpeg({"-framerate", "1", "-i", (src / "%05d.jpg").string(), "-c:v", "libx265", "-preset", "ultrafast",
          "-x265-params", "log-level=error:bframes=0", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", chunk.string()});
  fs::remove_all(src);

  gb::base::Runtime runtime;
  auto db = runtime.block_on([](std::string path) -> Task<Result<std::shared_ptr<gb::db::DatabaseManager>>> {
    auto task = gb::db::DatabaseManager::create(std::move(path));
    co_return co_await std::move(task);
  }((dir / "db.sqlite").string()));
  if (!db) die("open: " + db.error().message);
  std::string sql = fmt::format("BEGIN; INSERT INTO video_chunks (id, file_path, fps) VALUES (1, '{}', 1.0);",
                                chunk.string());
  for (int k = 0; k < frames; ++k) {
    sql += fmt::format(
        "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, app_name) VALUES ({}, 1, {}, "
        "'2025-03-01T{:02}:{:02}:{:02}.000+00:00', 'Editor');",
        k + 1, k, k / 3600, (k / 60) % 60, k % 60);
  }
  sql += "COMMIT;";
  auto filled = runtime.block_on((*db)->write_pool->run([&sql](gb::db::Connection& c) { return c.execute(sql); }));
  if (!filled) die("rows: " + filled.error().message);

  auto engine = gb::test::start_engine_server(runtime, dir, *db);
  if (!engine) die(engine.error().message);

  // The export, by ids.
  nlohmann::json ids = nlohmann::json::array();
  for (int k = 1; k <= frames; ++k) ids.push_back(k);
  const std::string body = nlohmann::json{{"frame_ids", ids}, {"fps", 1.0}}.dump();
  const std::uint64_t rss_before = resident_bytes();
  PeakSampler ours({dir / "tmp", tmp});
  const auto started = Clock::now();
  const gb::test::HttpReply reply = gb::test::http_request(engine->http->port(), "POST", "/frames/export", body,
                                                           {{"content-type", "application/json"}});
  const double export_secs = seconds_since(started);
  ours.stop();
  if (reply.status != 200) die("export: " + std::to_string(reply.status) + " " + reply.body);
  const nlohmann::json answer = nlohmann::json::parse(reply.body);
  if (answer["frame_count"] != frames) die("export wrote " + answer["frame_count"].dump() + " frames");
  fs::remove(answer["file_path"].get<std::string>());

  // The export's own cut, alone: the same frames read from their chunk as the export reads
  // them (one ffmpeg decode into memory, no encoder), against the baseline's cut.
  std::vector<std::int64_t> offsets;
  for (int k = 0; k < frames; ++k) offsets.push_back(k);
  auto local = gb::engine::media::LocalMediaPath::resolve(dir, chunk.string());
  if (!local) die("chunk path: " + local.error().message);
  const auto read_started = Clock::now();
  auto reader = gb::engine::media::ChunkFrameReader::open("ffmpeg", *local, offsets,
                                                          gb::engine::media::VideoInfo{1.0, static_cast<double>(frames)});
  if (!reader) die("reader: " + reader.error().message);
  int read = 0;
  for (;;) {
    auto frame = reader->next();
    if (!frame) die("reader: " + frame.error().message);
    if (!*frame) break;
    ++read;
  }
  if (auto finished = reader->finish(); !finished || read != frames) die("reader gave " + std::to_string(read) + " frames");
  const double read_secs = seconds_since(read_started);

  // Baseline: the ffmpeg program cuts the same frames to JPEG, then encodes those into a video.
  const fs::path cut = dir / "cut";
  fs::create_directories(cut);
  auto baseline_started = Clock::now();
  ffmpeg({"-i", chunk.string(), "-frames:v", std::to_string(frames), "-q:v", "2", (cut / "%05d.jpg").string()});
  const double cut_secs = seconds_since(baseline_started);
  const std::uint64_t cut_bytes = bytes_below(cut);
  const auto encode_started = Clock::now();
  ffmpeg({"-framerate", "1", "-i", (cut / "%05d.jpg").string(), "-c:v", "libx265", "-tag:v", "hvc1", "-preset",
          "ultrafast", "-crf", "23", "-x265-params", "log-level=error:bframes=0", "-pix_fmt", "yuv420p",
          (dir / "baseline.mp4").string()});
  const double encode_secs = seconds_since(encode_started);
  fs::remove_all(cut);

  // The earlier form, for scale: each frame cut alone as a letterboxed 4K PNG at compression 0.
  const fs::path stills = dir / "stills";
  fs::create_directories(stills);
  const auto stills_started = Clock::now();
  for (int k = 0; k < earlier; ++k) {
    ffmpeg({"-ss", gb::engine::media::frame_seek_text(k * (frames / earlier), gb::engine::media::VideoInfo{1.0, 0.0, 0, frames}), "-i", chunk.string(),
            "-vframes", "1", "-vf",
            "scale=3840:2160:force_original_aspect_ratio=decrease:flags=lanczos,pad=3840:2160:(ow-iw)/2:(oh-ih)/2",
            "-c:v", "png", "-compression_level", "0", (stills / fmt::format("still_{}.png", k)).string()});
  }
  const double stills_secs = seconds_since(stills_started) * frames / earlier;
  const std::uint64_t stills_bytes = bytes_below(stills) * static_cast<std::uint64_t>(frames / earlier);
  fs::remove_all(stills);

  std::printf("frames: %d of one H.265 chunk (%ux%u), cores: %u\n", frames, kWidth, kHeight,
              std::thread::hardware_concurrency());
  std::printf("%-58s %10s %12s\n", "", "seconds", "peak tmp MB");
  std::printf("%-58s %10.2f %12.1f\n", "POST /frames/export (decoded into the encoder)", export_secs, mb(ours.disk_peak()));
  std::printf("%-58s %10.2f %12.1f\n", "the export's cut alone (frames decoded into memory)", read_secs, 0.0);
  std::printf("%-58s %10.2f %12.1f\n", "baseline: ffmpeg cut to JPEG (-q:v 2)", cut_secs, mb(cut_bytes));
  std::printf("%-58s %10.2f %12.1f\n", "baseline: cut, then ffmpeg encodes the JPEGs (x265)", cut_secs + encode_secs,
              mb(cut_bytes));
  std::printf("%-58s %10.2f %12.1f\n", "earlier form: 4K PNG stills, projected from a sample", stills_secs,
              mb(stills_bytes));
  std::printf("export resident memory: %.1f MB before, %.1f MB peak\n", mb(rss_before), mb(ours.rss_peak()));
  std::printf("temporary bytes / JPEG cut: %.3f (goal at most 2)\n",
              cut_bytes > 0 ? static_cast<double>(ours.disk_peak()) / static_cast<double>(cut_bytes) : 0.0);
  std::printf("time / (cut + encode): %.2f (goal within 1.5)\n", export_secs / (cut_secs + encode_secs));
  std::printf("the export's cut / ffmpeg's cut to JPEG: %.2f (goal within 1.5)\n", read_secs / cut_secs);
  std::printf("whole export / ffmpeg's cut alone: %.2f\n", export_secs / cut_secs);

  engine->http->stop();
  engine->http.reset();
  engine->api.router = gb::engine::server::Router();
  engine->api.state.reset();
  db->reset();
  runtime.shutdown();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
