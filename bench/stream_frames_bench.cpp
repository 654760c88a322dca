// Throughput of GET /stream/frames answering from the database: one recorded day of 20,000
// frames streamed to a WebSocket client through the whole stack (loopback TCP, the engine's
// listener and request layers, the stream's receive half and database task, the send half's
// batching and JSON writer), against loading the same ranges directly with
// load_time_series_chunk in the same run, which is the database work the stream adds its
// conversion, batching and sending to.
//
// A database range yields at most its 10,000 newest frames, so the day is asked for in four
// requests of about 5,000 frames each (the day cut where a quarter of its frames have passed,
// since the recording is not spread evenly over the hours), one after the other on one
// connection; a fifth run asks for the whole day at once (the 10,000 newest). Printed per run: frames, seconds from
// the request to the last frame, frames/s; the same for the direct load; and the ratio. An
// unmeasured pass of both sides warms the caches first, and the two sides take turns at going
// first (range by range, run by run), so neither is measured on caches the other warmed.
//
// The client counts the frames of each batch without parsing it (see count_batch_frames), so the
// time measured is the server's; --parse makes it parse every batch with the JSON library as
// well, which on this machine reads more slowly than the server writes and then sets the pace.
//
// Usage: bench_stream_frames_bench [--runs N] [--parse]. The recording is generated into a private
// temporary folder (synthetic generator, one day, 20,000 frames) and removed afterwards.
// GLIMMERBOX_BENCH_LOG sets the log filter.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/timeline.h"
#include "glimmerbox/engine/routes/frame_stream_items.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_server.h"
#include "glimmerbox/synthetic/generator.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_client.h"

namespace gb = glimmerbox;
using Clock = std::chrono::steady_clock;
using gb::base::Result;
using gb::base::Task;
using gb::base::Timestamp;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "stream_frames_bench: %s\n", message.c_str());
  std::exit(1);
}

struct Range {
  std::string name;
  Timestamp start;
  Timestamp end;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Frames of [start, end] that the stream sends: the loaded ones that keep a device.
Task<std::size_t> direct_load(gb::db::DatabaseManager& db, Timestamp start, Timestamp end) {
  auto chunk = co_await gb::db::load_time_series_chunk(db, start, end);
  if (!chunk) die("load: " + chunk.error().message);
  std::size_t sendable = 0;
  for (auto& frame : chunk->frames) {
    if (!gb::engine::routes::frame_data_to_stream_item(std::move(frame)).devices.empty()) ++sendable;
  }
  co_return sendable;
}

// The frames of one batch message. Each element of the array is an object whose first member is
// "timestamp", and no other object of a batch starts with that member; the bytes {"timestamp":
// cannot occur inside a JSON string, whose quotes are escaped, so counting them counts the
// elements.
std::size_t count_batch_frames(std::string_view text) {
  static constexpr std::string_view kFrameStart = R"({"timestamp":)";
  std::size_t frames = 0;
  for (std::size_t at = text.find(kFrameStart); at != std::string_view::npos;
       at = text.find(kFrameStart, at + kFrameStart.size())) {
    ++frames;
  }
  return frames;
}

class StreamClient {
 public:
  StreamClient(std::uint16_t port, bool parse)
      : ws_(port, "/stream/frames", {}, std::size_t{256} << 20), parse_(parse) {
    if (!ws_.is_open()) die("stream: " + ws_.error());
  }
  ~StreamClient() { (void)ws_.close(); }

  // Sends the request and reads until `expected` frames arrived; returns the frames counted.
  std::size_t stream(const Range& range, std::size_t expected) {
    const std::string request = R"({"start_time":")" + gb::base::format_rfc3339(range.start) + R"(","end_time":")" +
                                gb::base::format_rfc3339(range.end) + R"(","order":"ascending"})";
    if (auto sent = ws_.write(request); !sent) die("stream: " + sent.error().message);
    std::size_t frames = 0;
    while (frames < expected) {
      auto text = ws_.read();
      if (!text) die("stream: " + text.error().message);
      if (text->empty() || text->front() != '[') continue;  // keep-alive
      const std::size_t counted = count_batch_frames(*text);
      if (parse_ && nlohmann::json::parse(*text).size() != counted) die("stream: a batch's frames were miscounted");
      frames += counted;
      bytes_ += text->size();
    }
    return frames;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  gb::test::LoopbackWebSocket ws_;
  bool parse_;
  std::size_t bytes_ = 0;
};

}  // namespace

// The starts of four ranges of about equal frame counts over [start, end]: the first is
// `start`, the others the timestamps at a quarter, a half and three quarters of the frames.
std::vector<Timestamp> quarter_starts(const std::string& path, Timestamp start, Timestamp end) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("quarters: open");
  sqlite3_stmt* s = nullptr;
  const char* sql = "SELECT timestamp FROM frames WHERE timestamp >= ?1 AND timestamp <= ?2 ORDER BY timestamp";
  if (sqlite3_prepare_v2(c, sql, -1, &s, nullptr) != SQLITE_OK) die(std::string("quarters: ") + sqlite3_errmsg(c));
  const std::string from = gb::base::format_rfc3339(start);
  const std::string to = gb::base::format_rfc3339(end);
  sqlite3_bind_text(s, 1, from.c_str(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, to.c_str(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
  std::vector<std::string> stamps;
  while (sqlite3_step(s) == SQLITE_ROW) stamps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(c);
  if (stamps.size() < 4) die("quarters: fewer than four frames in the day");
  std::vector<Timestamp> out{start};
  for (std::size_t q = 1; q < 4; ++q) {
    auto at = gb::base::parse_rfc3339(stamps[stamps.size() * q / 4]);
    if (!at) die("quarters: unreadable timestamp " + stamps[stamps.size() * q / 4]);
    out.push_back(*at);
  }
  return out;
}

int main(int argc, char** argv) {
  int runs = 3;
  bool parse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (arg == "--parse") parse = true;
  }
  gb::base::LogConfig log_config;
  log_config.filter = std::getenv("GLIMMERBOX_BENCH_LOG") ? std::getenv("GLIMMERBOX_BENCH_LOG") : "warn";
  if (!gb::base::init_logging(log_config)) die("logging");

  std::string pattern = (std::filesystem::temp_directory_path() / "gb-stream-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  const std::filesystem::path dir = pattern;

  {
    gb::base::Runtime runtime;
    auto db = runtime.block_on(
        [](std::string path) -> Task<Result<std::shared_ptr<gb::db::DatabaseManager>>> {
          auto task = gb::db::DatabaseManager::create(std::move(path));
          co_return co_await std::move(task);
        }((dir / "db.sqlite").string()));
    if (!db) die("open: " + db.error().message);

    gb::synthetic::GeneratorOptions o;
    o.days = 1;
    o.frames = 20'000;
    o.transcriptions = 2'000;
    o.ui_events = 1'000;
    std::fprintf(stderr, "generating one day of %llu frames in %s\n", static_cast<unsigned long long>(o.frames),
                 dir.c_str());
    auto generated = runtime.block_on(gb::synthetic::generate(**db, o));
    if (!generated) die("generate: " + generated.error().message);

    const Timestamp day_end = o.end;
    const Timestamp day_start = day_end - std::chrono::hours(24);
    const std::vector<Timestamp> cuts = quarter_starts((dir / "db.sqlite").string(), day_start, day_end);
    std::vector<Range> ranges;
    for (std::size_t q = 0; q < 4; ++q) {
      const Timestamp end = q + 1 < 4 ? cuts[q + 1] - std::chrono::nanoseconds(1) : day_end;
      ranges.push_back({"quarter " + std::to_string(q + 1), cuts[q], end});
    }
    ranges.push_back({"whole day (newest 10000)", day_start, day_end});

    auto engine = gb::test::start_engine_server(runtime, dir, *db);
    if (!engine) die(engine.error().message);

    std::printf("recording: %llu frames in one day, cores: %u, runs: %d, client %s\n",
                static_cast<unsigned long long>(generated->frames), std::thread::hardware_concurrency(), runs,
                parse ? "parses every batch" : "counts frames");
    std::printf("%-26s %7s %10s %12s %10s %12s %7s\n", "range", "frames", "stream_s", "stream_fps", "direct_s",
                "direct_fps", "ratio");
    double total_stream = 0;
    double total_direct = 0;
    std::size_t total_frames = 0;
    // One unmeasured pass of both sides first: the frames each range sends, and the database's
    // pages in the page cache and in the connections' caches, so that neither side's figure
    // pays for warming what the other then finds warm.
    std::vector<std::size_t> expected;
    {
      StreamClient warming(engine->http->port(), parse);
      for (const Range& range : ranges) {
        expected.push_back(runtime.block_on(direct_load(**db, range.start, range.end)));
        (void)warming.stream(range, expected.back());
      }
    }
    for (int run = 0; run < runs; ++run) {
      StreamClient client(engine->http->port(), parse);
      for (std::size_t r = 0; r < ranges.size(); ++r) {
        const Range& range = ranges[r];
        // The sides take turns at going first, so an order effect shows in neither total.
        const bool stream_first = (run + static_cast<int>(r)) % 2 == 0;
        double direct_s = 0;
        double stream_s = 0;
        std::size_t frames = 0;
        const auto time_direct = [&] {
          const auto started = Clock::now();
          if (runtime.block_on(direct_load(**db, range.start, range.end)) != expected[r]) {
            die("the direct load of " + range.name + " changed between runs");
          }
          direct_s = seconds_since(started);
        };
        const auto time_stream = [&] {
          const auto started = Clock::now();
          frames = client.stream(range, expected[r]);
          stream_s = seconds_since(started);
        };
        if (stream_first) {
          time_stream();
          time_direct();
        } else {
          time_direct();
          time_stream();
        }
        std::printf("%-26s %7zu %10.3f %12.0f %10.3f %12.0f %7.2f%s\n", range.name.c_str(), frames, stream_s,
                    frames / stream_s, direct_s, expected[r] / direct_s, stream_s / direct_s,
                    stream_first ? "  (stream first)" : "");
        std::fflush(stdout);
        if (range.name.starts_with("quarter")) {
          total_stream += stream_s;
          total_direct += direct_s;
          total_frames += frames;
        }
      }
      std::printf("run %d: %zu KB of batches\n", run + 1, client.bytes() / 1024);
    }
    std::printf("stream_frames_per_s: %.0f\n", total_frames / total_stream);
    std::printf("direct_load_frames_per_s: %.0f\n", total_frames / total_direct);
    std::printf("stream_over_direct: %.2f\n", total_stream / total_direct);
    engine->http->stop();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
