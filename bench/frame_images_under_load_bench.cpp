// Frame images beside a busy interface: latency of GET /frames/:frame_id for frames stored inside
// an H.265 chunk while searches (a third of them with their items' frames) and health checks
// arrive without pause, against the same requests on the quiet engine in the same run, and
// against the frame metadata (GET /frames/:frame_id/metadata, one indexed row) under the same
// load; and the latency of a search with its frames (include_frames) under that load against
// the same kind of search on the quiet engine.
//
// Setup: generate_db writes a seeded day (600 frames, the newest 100 JPEG snapshots, the rest in
// one H.265 chunk) into a private temporary folder, and the engine harness serves it (vision and
// audio off, so nothing records meanwhile). Every image request asks for a frame not asked for
// before, in the chunk's order, as a scrub forward does: the engine cuts a missed frame with its
// neighbours and reads ahead, so most answers are pictures cut ahead of the request (or while it
// waits), and the slowest are those that wait for a cut decoding the chunk from its key frame;
// every
// measured search with frames asks for a page of 20 frames of the chunk that no request asked
// for before (/search?content_type=ocr&include_frames=true at an offset of its own), so each of
// its frames is cut too.
//   quiet: 100 images one at a time, then 10 searches with frames one at a time;
//   load: 6 clients loop over /search (rotating words; a third of the searches with
//   include_frames) and /health, while 2 clients ask for 60 frames each, one asks for metadata
//   and one runs 10 searches with frames one after the other.
// Printed: p50, p95, p99 and the slowest, in milliseconds, of each; the answers other than 200
// (408 is the route's own time limit); the ratio of the loaded image p99 to the quiet one and
// of the loaded search-with-frames p95 to the quiet one. Goals: image p99 under load under
// 1 s, searches with frames under load within 3x of their quiet p95. Exit status 1 when an
// answer was not 200 or a goal was missed. GLIMMERBOX_ENGINE_HARNESS names another build's
// harness (to measure before and after a change with the same benchmark).

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/temp_dir.h"

namespace gb = glimmerbox;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Samples {
  std::mutex mutex;
  std::vector<double> ms;
  std::map<unsigned, int> other;  // status -> count, for answers other than 200
  void add(double took, unsigned status) {
    std::lock_guard lock(mutex);
    ms.push_back(took);
    if (status != 200) ++other[status];
  }
};

// One request on its own connection; the time it took and its status (0: failed).
void timed_get(std::uint16_t port, const std::string& target, Samples& into) {
  const auto start = Clock::now();
  unsigned status = 0;
  try {
    status = gb::test::http_request(port, "GET", target).status;
  } catch (const std::exception&) {
  }
  into.add(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), status);
}

double percentile(const Samples& samples, double q) {
  std::vector<double> ms = samples.ms;
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5))];
}

void print(const char* what, const Samples& samples) {
  std::string other;
  for (const auto& [status, count] : samples.other) other += fmt::format(" {}x{}", count, status);
  const double max = samples.ms.empty() ? 0.0 : *std::max_element(samples.ms.begin(), samples.ms.end());
  std::printf("%-24s n=%4zu  p50 %7.1f  p95 %7.1f  p99 %7.1f  max %7.1f ms  not 200:%s\n", what, samples.ms.size(),
              percentile(samples, 0.50), percentile(samples, 0.95), percentile(samples, 0.99), max,
              other.empty() ? " none" : other.c_str());
}

}  // namespace

int main() {
  gb::test::TempDir dir("gb-bench-frame-load");
  gb::base::ProcessOptions seed;
  seed.program = GLIMMERBOX_GENERATE_DB;
  seed.args = {"--out", dir.path().string(), "--seeded-day", "600", "--snapshots", "100", "--transcriptions", "40"};
  seed.stdout_mode = gb::base::OutputMode::kPipe;
  seed.stderr_mode = gb::base::OutputMode::kPipe;
  auto seeded = gb::base::run_process(seed, 600s);
  if (!seeded || !seeded->status.success()) {
    std::fprintf(stderr, "generate_db failed: %s\n", seeded ? seeded->err.c_str() : seeded.error().message.c_str());
    return 1;
  }
  const auto summary = nlohmann::json::parse(seeded->out);
  const std::int64_t last = summary["last_frame_id"].get<std::int64_t>();
  const std::string word = summary["last_frame_word"].get<std::string>();
  // The video frames are the 500 oldest.
  const std::int64_t first_video = last - 599;

  gb::base::ProcessOptions engine;
  const char* other_harness = std::getenv("GLIMMERBOX_ENGINE_HARNESS");
  engine.program = other_harness != nullptr && *other_harness != '\0' ? other_harness : GLIMMERBOX_ENGINE_HARNESS;
  engine.args = {"--data-dir", dir.path().string(), "--port",           "0",
                 "--no-agent-install", "--disable-vision", "--disable-audio"};
  engine.env_changes = {{"XDG_CACHE_HOME", (dir.path() / "xdg-cache").string()}};
  engine.stdout_mode = gb::base::OutputMode::kPipe;
  engine.stderr_mode = gb::base::OutputMode::kDiscard;
  auto child = gb::base::spawn_process(engine);
  if (!child) {
    std::fprintf(stderr, "harness: %s\n", child.error().message.c_str());
    return 1;
  }
  std::uint16_t port = 0;
  for (int i = 0; i < 50 && port == 0; ++i) {
    auto line = child->read_line(gb::base::ChildStream::kStdout, gb::base::deadline_after(60s));
    if (!line || !*line) break;
    const std::string prefix = "listening on 127.0.0.1:";
    if ((*line)->starts_with(prefix)) port = static_cast<std::uint16_t>(std::stoi((*line)->substr(prefix.size())));
  }
  if (port == 0) {
    std::fprintf(stderr, "the engine harness did not start\n");
    return 1;
  }

  std::int64_t next_frame = first_video;
  Samples quiet;
  for (int i = 0; i < 100; ++i) timed_get(port, "/frames/" + std::to_string(next_frame++), quiet);
  print("images, quiet", quiet);
  // Pages of the chunk's frames, newest first: ranks 100 and later are all in the chunk (the
  // newest 100 are the snapshots). Each page is asked once.
  int next_page_offset = 100;
  const auto frame_page = [&] {
    const std::string target =
        "/search?content_type=ocr&limit=20&include_frames=true&offset=" + std::to_string(next_page_offset);
    next_page_offset += 20;
    return target;
  };
  Samples quiet_framed;
  for (int i = 0; i < 10; ++i) timed_get(port, frame_page(), quiet_framed);
  print("framed searches, quiet", quiet_framed);
  std::fflush(stdout);

  std::atomic<bool> loading{true};
  Samples searches;
  Samples framed_load;
  Samples health;
  std::vector<std::thread> load;
  const std::vector<std::string> words = {word, "the", "report", "meeting", "invoice", "code"};
  for (int i = 0; i < 6; ++i) {
    load.emplace_back([&, i] {
      for (std::size_t k = static_cast<std::size_t>(i); loading.load(); ++k) {
        if (k % 4 == 3) {
          timed_get(port, "/health", health);
          continue;
        }
        std::string target = "/search?q=" + words[k % words.size()] + "&limit=20&offset=" + std::to_string(k % 7);
        if (k % 4 == 1) {
          target += "&include_frames=true";
          timed_get(port, target, framed_load);
        } else {
          timed_get(port, target, searches);
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the load is under way
  Samples images;
  Samples metadata;
  Samples framed;
  std::atomic<std::int64_t> frame{next_frame};
  std::vector<std::thread> measured;
  for (int i = 0; i < 2; ++i) {
    measured.emplace_back([&] {
      for (int n = 0; n < 60; ++n) timed_get(port, "/frames/" + std::to_string(frame.fetch_add(1)), images);
    });
  }
  measured.emplace_back([&] {
    for (int n = 0; n < 10; ++n) timed_get(port, frame_page(), framed);
  });
  std::atomic<bool> measuring{true};
  std::thread meta([&] {
    for (std::int64_t id = first_video; measuring.load(); id = id + 1 > last ? first_video : id + 1) {
      timed_get(port, "/frames/" + std::to_string(id) + "/metadata", metadata);
    }
  });
  for (auto& t : measured) t.join();
  measuring.store(false);
  meta.join();
  loading.store(false);
  for (auto& t : load) t.join();
  (void)child->kill(SIGTERM);
  (void)child->wait(gb::base::deadline_after(10s));

  std::printf("frame images beside searches and health checks (seeded day, H.265 chunk frames):\n");
  print("images, quiet", quiet);
  print("images, under load", images);
  print("metadata, under load", metadata);
  print("framed searches, quiet", quiet_framed);
  print("framed searches, load", framed);
  print("searches (the load)", searches);
  print("framed (the load)", framed_load);
  print("health (the load)", health);
  bool ok = true;
  for (Samples* samples : {&quiet, &images, &metadata, &quiet_framed, &framed, &searches, &framed_load, &health}) {
    if (!samples->other.empty()) ok = false;
  }
  if (!ok) std::printf("some answers were not 200\n");
  const double image_p99 = percentile(images, 0.99);
  const double quiet_p99 = percentile(quiet, 0.99);
  if (quiet_p99 > 0) std::printf("image p99 under load / quiet: %.2f\n", image_p99 / quiet_p99);
  std::printf("image_p99_under_load: %.0f ms (goal under 1000)\n", image_p99);
  const double framed_ratio = percentile(framed, 0.95) / std::max(1.0, percentile(quiet_framed, 0.95));
  std::printf("framed_search_p95_under_load_over_quiet: %.2f (goal within 3)\n", framed_ratio);
  if (image_p99 >= 1000 || framed_ratio > 3) ok = false;
  return ok ? 0 : 1;
}
