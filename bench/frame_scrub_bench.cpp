// Scrubbing the timeline: latency of GET /frames/:frame_id for frames stored inside H.265
// chunks, through the whole HTTP stack (loopback TCP, the engine's listener, request layers,
// router, frame location, extraction permit, ffmpeg cut, JPEG answer), against ffmpeg cutting
// the same frames from the command line in the same run.
//
// Setup, in a private temporary data folder: `--chunks` chunks (2 by default) of 100 synthetic
// 1920x1080 frames each, encoded with libx265 at 1 frame per second, and one frame row per
// picture. A client on the main thread then asks for every frame in order, one request at a
// time over one keep-alive connection (the cold pass: each frame is cut from its chunk), and
// then for the same frames again (the warm pass: a viewer scrubbing back over what it saw,
// answered from the frame path cache). The share of answers served from the cache is counted
// from the route's own "Cache hit" log lines, not inferred.
// Baseline: the ffmpeg program run once per frame with the same seek and output options.
//
// Printed: p50 and p95 in milliseconds of the cold pass, the warm pass and the baseline; the
// cold/baseline ratio; the cache share. GLIMMERBOX_BENCH_LOG sets the log filter.

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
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

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/routes/frame_image_answer.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_server.h"
#include "support/latency.h"
#include "support/screen_frames.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_client.h"

namespace gb = glimmerbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gb::base::Result;
using gb::base::Task;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFramesPerChunk = 100;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "frame_scrub_bench: %s\n", what.c_str());
  std::exit(1);
}

using glimmerbox::bench::Figures;
using glimmerbox::bench::percentiles;

// A screen of text: the shared synthetic screen at this benchmark's size.
std::vector<std::uint8_t> screen_jpeg(int k) {
  auto bytes = glimmerbox::bench::screen_jpeg(k, kWidth, kHeight);
  if (!bytes) die("encode: " + bytes.error().message);
  return *bytes;
}

Result<gb::base::ProcessOutput> run(std::vector<std::string> args, std::chrono::milliseconds limit) {
  gb::base::ProcessOptions options;
  options.program = "ffmpeg";
  options.args = std::move(args);
  return gb::base::run_process(options, limit);
}

// Counts the frame route's "Cache hit" lines.
struct HitCounter : spdlog::sinks::base_sink<std::mutex> {
  std::atomic<int> hits{0};
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with("Cache hit for frame_id")) ++hits;
  }
  void flush_() override {}
};

// Milliseconds for one GET over the keep-alive connection; anything but 200 ends the run.
double timed_get(gb::test::LoopbackHttpConnection& client, const std::string& target) {
  const auto started = Clock::now();
  const gb::test::HttpReply reply = client.get(target);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (reply.status != 200) die(target + ": " + std::to_string(reply.status) + " " + reply.body);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--chunks" && i + 1 < argc) chunks = std::max(1, std::atoi(argv[++i]));
  }
  gb::base::LogConfig log_config;
  log_config.filter = std::getenv("GLIMMERBOX_BENCH_LOG") ? std::getenv("GLIMMERBOX_BENCH_LOG") : "warn";
  if (!gb::base::init_logging(log_config)) die("logging");

  std::string pattern = (fs::temp_directory_path() / "gb-frame-scrub-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  const fs::path dir = pattern;

  // The chunks, encoded as the compaction encodes them (HEVC, hvc1, yuv420p, ultrafast).
  std::fprintf(stderr, "writing %d chunks of %d frames (%ux%u) in %s\n", chunks, kFramesPerChunk, kWidth, kHeight,
               dir.c_str());
  std::vector<fs::path> chunk_files;
  for (int c = 0; c < chunks; ++c) {
    const fs::path src = dir / fmt::format("src_{}", c);
    fs::create_directories(src);
    for (int k = 0; k < kFramesPerChunk; ++k) {
      const auto bytes = screen_jpeg(c * kFramesPerChunk + k);
      std::ofstream(src / fmt::format("{:03}.jpg", k), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path out = dir / fmt::format("chunk_{}.mp4", c);
    auto encoded = run(
        {"-v", "error", "-framerate", "1", "-i", (src / "%03d.jpg").string(), "-c:v", "libx265", "-preset", "ultrafast",
         "-x265-params", "log-level=error:bframes=0", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-y", out.string()},
        600000ms);
    if (!encoded || !encoded->status.success())
      die("encode chunk: " + (encoded ? encoded->err : encoded.error().message));
    fs::remove_all(src);
    chunk_files.push_back(out);
  }

  gb::base::Runtime runtime;
  auto db = runtime.block_on([](std::string path) -> Task<Result<std::shared_ptr<gb::db::DatabaseManager>>> {
    auto task = gb::db::DatabaseManager::create(std::move(path));
    co_return co_await std::move(task);
  }((dir / "db.sqlite").string()));
  if (!db) die("open: " + db.error().message);
  std::string sql = "BEGIN;";
  for (int c = 0; c < chunks; ++c) {
    sql += fmt::format("INSERT INTO video_chunks (id, file_path, fps) VALUES ({}, '{}', 1.0);", c + 1,
                       chunk_files[static_cast<std::size_t>(c)].string());
    for (int k = 0; k < kFramesPerChunk; ++k) {
      sql += fmt::format(
          "INSERT INTO frames (video_chunk_id, offset_index, timestamp, app_name) VALUES ({}, {}, "
          "'2025-03-01T10:{:02}:{:02}.000+00:00', 'Editor');",
          c + 1, k, (c * kFramesPerChunk + k) / 60, (c * kFramesPerChunk + k) % 60);
    }
  }
  sql += "COMMIT;";
  auto filled = runtime.block_on((*db)->write_pool->run([&sql](gb::db::Connection& c) { return c.execute(sql); }));
  if (!filled) die("rows: " + filled.error().message);
  const int total = chunks * kFramesPerChunk;

  auto engine = gb::test::start_engine_server(runtime, dir, *db);
  if (!engine) die(engine.error().message);
  gb::test::LoopbackHttpConnection client(engine->http->port());

  auto counter = std::make_shared<HitCounter>();
  auto frames_log = gb::base::logger(gb::engine::routes::kFramesLogTarget);
  frames_log->sinks().push_back(counter);
  frames_log->set_level(spdlog::level::debug);

  std::vector<double> cold;
  std::vector<double> warm;
  for (int id = 1; id <= total; ++id) cold.push_back(timed_get(client, fmt::format("/frames/{}", id)));
  const int cold_hits = counter->hits.load();
  for (int id = total; id >= 1; --id) warm.push_back(timed_get(client, fmt::format("/frames/{}", id)));
  const int all_hits = counter->hits.load();

  // Baseline: the ffmpeg program cutting each frame, with the route's seek and output options.
  const fs::path out = dir / "baseline.jpg";
  const std::string quality = gb::engine::media::jpeg_quality_for_video_quality("");
  std::vector<double> baseline;
  for (int c = 0; c < chunks; ++c) {
    for (int k = 0; k < kFramesPerChunk; ++k) {
      const auto started = Clock::now();
      auto cut = run({"-v",       "error",
                      "-ss",      gb::engine::media::frame_seek_text(k, gb::engine::media::VideoInfo{1.0, 0.0, 0, kFramesPerChunk}),
                      "-i",       chunk_files[static_cast<std::size_t>(c)].string(),
                      "-vf",      "scale=iw:ih,format=yuvj420p",
                      "-vframes", "1",
                      "-c:v",     "mjpeg",
                      "-strict",  "unofficial",
                      "-pix_fmt", "yuvj420p",
                      "-q:v",     quality,
                      "-y",       out.string()},
                     60000ms);
      if (!cut || !cut->status.success()) die("baseline: " + (cut ? cut->err : cut.error().message));
      baseline.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
  }

  const Figures c = percentiles(cold), w = percentiles(warm), b = percentiles(baseline);
  std::printf("frames: %d in %d H.265 chunks of %d (%ux%u), cores: %u\n", total, chunks, kFramesPerChunk, kWidth,
              kHeight, std::thread::hardware_concurrency());
  std::printf("%-34s %9s %9s\n", "", "p50 ms", "p95 ms");
  std::printf("%-34s %9.2f %9.2f\n", "GET /frames/:id, cold (cut)", c.p50, c.p95);
  std::printf("%-34s %9.2f %9.2f\n", "GET /frames/:id, scrub back", w.p50, w.p95);
  std::printf("%-34s %9.2f %9.2f\n", "ffmpeg command line (baseline)", b.p50, b.p95);
  std::printf("cold/baseline: p50 %.2f, p95 %.2f\n", b.p50 > 0 ? c.p50 / b.p50 : 0.0, b.p95 > 0 ? c.p95 / b.p95 : 0.0);
  std::printf("answered from cache: cold pass %d/%d, scrub back %d/%d, overall %.1f%%\n", cold_hits, total,
              all_hits - cold_hits, total, 100.0 * all_hits / (2.0 * total));

  auto& sinks = frames_log->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), counter), sinks.end());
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
