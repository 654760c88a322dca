// Uncached frame images beside a busy interface: latency of GET /frames/:frame_id for frames no
// request and no cut of the engine has touched, deep in the chunks the engine serves (the long
// H.265 chunk of a seeded day, 2,700 frames with a key frame every 250; the 100-frame chunks
// snapshot compaction writes), while searches (a third of them with their items' frames) and
// health checks arrive without pause; against the same requests on a quiet engine, taking turns
// with it; and the latency of searches with their frames under that load against the quiet ones.
//
// Setup: generate_db writes a seeded day (3,100 frames: the newest 400 JPEG snapshots, the rest in
// one H.265 chunk) into a private temporary folder; a first engine run compacts the snapshots older
// than its 10-minute bound into 100-frame chunks. Then, round by round, each phase runs on a fresh
// engine (nothing cut, nothing cached), quiet and loaded in turns, the first of the two
// alternating: the round's frames are 8 of the long chunk, 300 frames apart (farther than one
// request's cut and read-ahead reach: 64 back, 16 on, then 100 either way), one of the first
// compacted chunk (the first chunk of its device that the compacting run wrote) and one of the
// second, asked one at a time in an order that never asks a frame a cut of this engine may have
// made (a read-ahead stays in the chunk it starts in); each round shifts them, so no frame is
// asked twice. Every
// search with frames asks for a page of 20 that no search asked for before.
//   load: 6 clients loop over /search (rotating words; a third of the searches with
//   include_frames) and /health while the round's images and one search with frames are asked.
// Printed: the machine's load, p50, p95, p99 and the slowest, in milliseconds, of each (images
// also by kind of chunk); the answers other than 200 (408 is the route's own time limit); the
// image p99 under load against its goal; last, the ratio of the loaded image p99 to the quiet one.
// Goals: the image p99 under load of the chunks the engine writes (compacted ones) under 1 s,
// searches with frames under load within 3x of their quiet p95; the long chunk's p99 is printed
// beside it, its key frames (250 apart) being the floor of its cuts. Exit status 1 when an answer was not 200 or a goal was missed. GLIMMERBOX_ENGINE_HARNESS
// names another build's harness (to measure before and after a change with the same benchmark).
// Pin it: `taskset -c 4-7`.

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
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

// The first column of each row of a raw SQL answer.
std::vector<std::int64_t> column(std::uint16_t port, const std::string& sql) {
  const auto reply = gb::test::http_request(port, "POST", "/raw_sql", nlohmann::json{{"query", sql}}.dump(),
                                            {{"content-type", "application/json"}});
  std::vector<std::int64_t> out;
  const auto rows = nlohmann::json::parse(reply.body, nullptr, false);
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    if (row.is_object() && !row.empty() && row.begin()->is_number_integer()) out.push_back(row.begin()->get<std::int64_t>());
  }
  return out;
}

// An engine harness on the seeded folder, stopped when the object goes.
class Engine {
 public:
  Engine(const std::filesystem::path& dir, std::vector<std::string> extra = {}) {
    gb::base::ProcessOptions engine;
    const char* other_harness = std::getenv("GLIMMERBOX_ENGINE_HARNESS");
    engine.program = other_harness != nullptr && *other_harness != '\0' ? other_harness : GLIMMERBOX_ENGINE_HARNESS;
    engine.args = {"--data-dir", dir.string(), "--port", "0", "--no-agent-install", "--disable-vision", "--disable-audio"};
    engine.args.insert(engine.args.end(), extra.begin(), extra.end());
    engine.env_changes = {{"XDG_CACHE_HOME", (dir / "xdg-cache").string()}};
    engine.stdout_mode = gb::base::OutputMode::kPipe;
    engine.stderr_mode = gb::base::OutputMode::kDiscard;
    auto child = gb::base::spawn_process(engine);
    if (!child) throw std::runtime_error("harness: " + child.error().message);
    child_.emplace(std::move(*child));
    for (int i = 0; i < 50 && port_ == 0; ++i) {
      auto line = child_->read_line(gb::base::ChildStream::kStdout, gb::base::deadline_after(60s));
      if (!line || !*line) break;
      const std::string prefix = "listening on 127.0.0.1:";
      if ((*line)->starts_with(prefix)) port_ = static_cast<std::uint16_t>(std::stoi((*line)->substr(prefix.size())));
    }
    if (port_ == 0) throw std::runtime_error("the engine harness did not start");
    // Its log goes on arriving on standard output: drained so that it never waits on the pipe.
    drain_ = std::thread([this] {
      while (!stopping_.load()) {
        auto more = child_->read_some(gb::base::ChildStream::kStdout, gb::base::deadline_after(200ms));
        if (more && more->empty()) break;
      }
    });
  }
  ~Engine() {
    (void)::kill(child_->pid(), SIGTERM);
    stopping_.store(true);
    drain_.join();
    (void)child_->wait(gb::base::deadline_after(20s));
  }
  std::uint16_t port() const { return port_; }

 private:
  std::optional<gb::base::Child> child_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread drain_;
};

}  // namespace

int main() {
  gb::test::TempDir dir("gb-bench-frame-load");
  {
    gb::base::ProcessOptions uptime;
    uptime.program = "uptime";
    uptime.stdout_mode = gb::base::OutputMode::kPipe;
    if (auto up = gb::base::run_process(uptime, 10s)) std::printf("machine load: %s", up->out.c_str());
  }
  gb::base::ProcessOptions seed;
  seed.program = GLIMMERBOX_GENERATE_DB;
  seed.args = {"--out", dir.path().string(), "--seeded-day", "3100", "--snapshots", "400", "--transcriptions", "40"};
  seed.stdout_mode = gb::base::OutputMode::kPipe;
  seed.stderr_mode = gb::base::OutputMode::kPipe;
  auto seeded = gb::base::run_process(seed, 1200s);
  if (!seeded || !seeded->status.success()) {
    std::fprintf(stderr, "generate_db failed: %s\n", seeded ? seeded->err.c_str() : seeded.error().message.c_str());
    return 1;
  }
  const std::string word = nlohmann::json::parse(seeded->out)["last_frame_word"].get<std::string>();

  // The long chunk's frames by offset, and those of the compacted chunks in time order.
  std::vector<std::int64_t> long_chunk;
  std::vector<std::vector<std::int64_t>> compacted;
  try {
    Engine compacting(dir.path(), {"--compaction-start-delay", "0"});
    const std::uint16_t port = compacting.port();
    const auto deadline = Clock::now() + 600s;
    std::vector<std::int64_t> chunks;
    while (Clock::now() < deadline) {
      chunks = column(port, "SELECT id FROM video_chunks WHERE file_path LIKE '%compact_%' ORDER BY id LIMIT 100");
      const auto waiting = column(port,
                                  "SELECT COUNT(*) FROM frames WHERE snapshot_path IS NOT NULL AND "
                                  "timestamp < strftime('%Y-%m-%dT%H:%M:%S', 'now', '-11 minutes') LIMIT 1");
      if (chunks.size() >= 3 && !waiting.empty() && waiting[0] == 0) break;
      std::this_thread::sleep_for(1s);
    }
    const auto longest = column(port,
                                "SELECT video_chunk_id FROM frames WHERE video_chunk_id IS NOT NULL GROUP BY video_chunk_id "
                                "ORDER BY COUNT(*) DESC LIMIT 1");
    if (longest.empty() || chunks.size() < 3) throw std::runtime_error("the snapshots were not compacted");
    long_chunk = column(port, fmt::format("SELECT id FROM frames WHERE video_chunk_id = {} ORDER BY offset_index LIMIT 5000",
                                          longest[0]));
    for (const std::int64_t chunk : chunks) {
      compacted.push_back(
          column(port, fmt::format("SELECT id FROM frames WHERE video_chunk_id = {} ORDER BY offset_index LIMIT 200", chunk)));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("long chunk: %zu frames; compacted chunks: %zu (%zu frames in the first)\n", long_chunk.size(),
              compacted.size(), compacted.empty() ? 0 : compacted[0].size());
  if (long_chunk.size() < 2600 || compacted.size() < 3 || compacted[0].size() < 90 || compacted[1].size() < 90) {
    std::fprintf(stderr, "the seeded day is not as expected\n");
    return 1;
  }

  constexpr int kRounds = 8;
  // Round r's frames: the long chunk's from offset 120 + 29 r on, 300 apart, up to 2,400 (the
  // compacted chunks follow its end); a frame of the first compacted chunk and one of the second
  // (the last one is next to the snapshots still waiting). The first chunk's frame comes before
  // the second's, whose read-ahead back could reach the first's end.
  const auto round_frames = [&](int r) {
    std::vector<std::pair<std::int64_t, bool>> frames;  // id, of a compacted chunk
    for (std::size_t offset = 120 + 29 * static_cast<std::size_t>(r); offset <= 2400; offset += 300) {
      frames.emplace_back(long_chunk[offset], false);
    }
    frames.emplace_back(compacted[0][static_cast<std::size_t>(11 + 9 * r) % compacted[0].size()], true);
    frames.emplace_back(compacted[1][static_cast<std::size_t>(20 + 9 * r) % compacted[1].size()], true);
    return frames;
  };
  int next_page = 0;
  const auto frame_page = [&] {
    // Pages newest first; each asked once, 20 frames apart from every other.
    return "/search?content_type=ocr&limit=20&include_frames=true&offset=" + std::to_string(20 * next_page++);
  };

  Samples quiet, quiet_long, quiet_compacted, quiet_framed;
  Samples images, images_long, images_compacted, framed, searches, framed_load, health;
  const auto ask_round = [&](std::uint16_t port, int r, Samples& all, Samples& of_long, Samples& of_compacted,
                             Samples& pages) {
    for (const auto& [id, is_compacted] : round_frames(r)) {
      Samples one;
      timed_get(port, "/frames/" + std::to_string(id), one);
      for (Samples* into : {&all, is_compacted ? &of_compacted : &of_long}) into->add(one.ms[0], one.other.empty() ? 200 : one.other.begin()->first);
    }
    timed_get(port, frame_page(), pages);
  };
  const std::vector<std::string> words = {word, "the", "report", "meeting", "invoice", "code"};
  try {
    for (int r = 0; r < kRounds; ++r) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool loaded = (turn == 0) == (r % 2 == 1);
        Engine engine(dir.path(), {"--compaction-start-delay", "3600"});
        const std::uint16_t port = engine.port();
        if (!loaded) {
          ask_round(port, r, quiet, quiet_long, quiet_compacted, quiet_framed);
          continue;
        }
        std::atomic<bool> loading{true};
        std::vector<std::thread> load;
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
        ask_round(port, r, images, images_long, images_compacted, framed);
        loading.store(false);
        for (auto& t : load) t.join();
      }
      std::printf("round %d of %d done\n", r + 1, kRounds);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  std::printf("uncached frame images beside searches and health checks (fresh engine each phase):\n");
  print("images, quiet", quiet);
  print("  long chunk", quiet_long);
  print("  compacted chunk", quiet_compacted);
  print("images, under load", images);
  print("  long chunk", images_long);
  print("  compacted chunk", images_compacted);
  print("framed searches, quiet", quiet_framed);
  print("framed searches, load", framed);
  print("searches (the load)", searches);
  print("framed (the load)", framed_load);
  print("health (the load)", health);
  bool ok = true;
  for (Samples* samples : {&quiet, &images, &quiet_framed, &framed, &searches, &framed_load, &health}) {
    if (!samples->other.empty()) ok = false;
  }
  if (!ok) std::printf("some answers were not 200\n");
  const double image_p99 = percentile(images, 0.99);
  const double compacted_p99 = percentile(images_compacted, 0.99);
  const double quiet_p99 = percentile(quiet, 0.99);
  const double framed_ratio = percentile(framed, 0.95) / std::max(1.0, percentile(quiet_framed, 0.95));
  std::printf("framed_search_p95_under_load_over_quiet: %.2f (goal within 3)\n", framed_ratio);
  // The long chunk was not written by the engine: its key frames, 250 frames apart, set what a
  // cut of its frames decodes, and no serving can go below that.
  std::printf("image_p99_under_load: %.0f ms (long chunk %.0f ms: its key frames are 250 apart)\n", image_p99,
              percentile(images_long, 0.99));
  std::printf("compacted_image_p99_under_load: %.0f ms (goal under 1000)\n", compacted_p99);
  std::printf("image p99 under load / quiet: %.2f\n", quiet_p99 > 0 ? image_p99 / quiet_p99 : 0.0);
  if (compacted_p99 >= 1000 || framed_ratio > 3) ok = false;
  return ok ? 0 : 1;
}
