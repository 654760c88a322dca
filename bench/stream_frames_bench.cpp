// Throughput of GET /stream/frames answering from the database: one recorded day of 20,000
// frames streamed to a WebSocket client through the whole stack (loopback TCP, the engine's
// listener and request layers, the stream's receive half and database task, the send half's
// batching and JSON writer), against loading the same ranges directly with
// load_time_series_pages in the same run, which is the database work the stream adds its
// conversion, batching and sending to.
//
// The day is asked for in four requests of about 5,000 frames each (the day cut where a quarter
// of its frames have passed, since the recording is not spread evenly over the hours), one after
// the other on one connection; a fifth run asks for the whole day at once (two pages of the
// database's loads). Printed per run: frames, seconds from
// the request to the last frame, frames/s; the same for the direct load; and the ratio. An
// unmeasured pass of both sides warms the caches first, and the two sides take turns at going
// first (range by range, run by run), so neither is measured on caches the other warmed.
//
// The figure is the median over the runs (15 by default) of each run's ratio, its four quarters'
// stream seconds over their direct seconds, printed with the runs' spread (min, quartiles, max);
// on shared cores one run in a few is slowed by other work, which a total over all runs would
// carry into the figure.
//
// The client counts the frames of each batch without parsing it (see count_batch_frames), and
// reads the socket itself without checking the text (see RawWebSocket), so the time measured is
// the server's and the transport's; --parse makes it parse every batch with the JSON library as
// well, which on this machine reads more slowly than the server writes and then sets the pace,
// and --beast-client reads with Beast's client instead, which checks each message's UTF-8.
//
// Usage: bench_stream_frames_bench [--runs N] [--parse] [--beast-client]. The recording is
// generated into a private temporary folder (synthetic generator, one day, 20,000 frames) and
// removed afterwards. GLIMMERBOX_BENCH_LOG sets the log filter.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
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

// Frames of [start, end] that the stream sends: the loaded ones that keep a device, page by page
// as the stream loads them.
Task<std::size_t> direct_load(gb::db::DatabaseManager& db, Timestamp start, Timestamp end) {
  std::size_t sendable = 0;
  auto loaded = co_await gb::db::load_time_series_pages(db, start, end, [&](std::vector<gb::db::FrameData>& frames) -> Task<bool> {
    for (auto& frame : frames) {
      if (!gb::engine::routes::frame_data_to_stream_item(std::move(frame)).devices.empty()) ++sendable;
    }
    co_return true;
  });
  if (!loaded) die("load: " + loaded.error().message);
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

// The client's side of the socket, as cheap as a WebSocket reader can be: the upgrade and the
// frames are read and written here by hand, each message's payload read straight into one
// buffer kept for the whole run, and nothing checked but the frame headers. Beast's client
// checks the UTF-8 of every text message byte by byte, which on 2 cores took about a fifth of
// the time the stream was measured for, a cost the direct load never pays (a page decodes the
// text itself as it reads it); --beast-client measures with it all the same.
class RawWebSocket {
 public:
  explicit RawWebSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("raw client: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("raw client: connect");
    const int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    write_all("GET /stream/frames HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
    // The answer's head; what follows it (the first keep-alive may) is kept for the frames.
    std::string head;
    char chunk[4096];
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) die("raw client: the upgrade was not answered");
      head.append(chunk, static_cast<std::size_t>(got));
    }
    if (!head.starts_with("HTTP/1.1 101")) die("raw client: upgrade refused: " + head.substr(0, head.find('\r')));
    pending_ = head.substr(end + 4);
  }
  ~RawWebSocket() {
    // A close frame (status 1000), then the socket goes.
    const unsigned char close[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
    (void)::send(fd_, close, sizeof close, MSG_NOSIGNAL);
    ::close(fd_);
  }
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  // A text message, masked as a client must (the key is fixed: nothing here is a secret).
  void write(std::string_view text) {
    static constexpr unsigned char kMask[4] = {0x1f, 0x2e, 0x3d, 0x4c};
    std::string frame;
    frame += static_cast<char>(0x81);
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      if (text.size() > 0xffff) die("raw client: request too long");
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    frame.append(reinterpret_cast<const char*>(kMask), 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ kMask[i % 4]);
    write_all(frame);
  }

  // The next data message, in a buffer that the next read reuses; pings are answered and other
  // control frames skipped.
  std::string_view read() {
    message_.clear();
    while (true) {
      unsigned char header[2];
      read_exact(reinterpret_cast<char*>(header), 2);
      const bool fin = (header[0] & 0x80) != 0;
      const unsigned opcode = header[0] & 0x0f;
      if ((header[1] & 0x80) != 0) die("raw client: a masked frame from the server");
      std::uint64_t length = header[1] & 0x7f;
      if (length >= 126) {
        unsigned char extended[8];
        const std::size_t bytes = length == 126 ? 2 : 8;
        read_exact(reinterpret_cast<char*>(extended), bytes);
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
      }
      if (length > (std::uint64_t{256} << 20)) die("raw client: a frame over 256 MB");
      if (opcode >= 0x8) {
        std::string payload(length, '\0');
        read_exact(payload.data(), payload.size());
        if (opcode == 0x8) die("raw client: the server closed the connection");
        if (opcode == 0x9) write_control(0xA, payload);
        continue;
      }
      const std::size_t at = message_.size();
      message_.resize(at + length);
      read_exact(message_.data() + at, length);
      if (fin) return message_;
    }
  }

 private:
  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) die("raw client: send failed");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void write_control(unsigned opcode, std::string_view payload) {
    if (payload.size() > 125) die("raw client: a control frame over 125 bytes");
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(0x80 | payload.size());
    frame.append(4, '\0');  // a zero mask leaves the payload as it is
    frame += payload;
    write_all(frame);
  }
  void read_exact(char* out, std::size_t size) {
    const std::size_t buffered = std::min(size, pending_.size());
    std::memcpy(out, pending_.data(), buffered);
    pending_.erase(0, buffered);
    for (std::size_t done = buffered; done < size;) {
      const ssize_t got = ::recv(fd_, out + done, size - done, 0);
      if (got <= 0) die("raw client: the connection ended");
      done += static_cast<std::size_t>(got);
    }
  }

  int fd_ = -1;
  std::string pending_;  // bytes read past the upgrade's answer
  std::string message_;  // the message being read, kept between reads for its capacity
};

class StreamClient {
 public:
  StreamClient(std::uint16_t port, bool parse, bool beast_client) : parse_(parse) {
    if (beast_client) {
      beast_.emplace(port, "/stream/frames", gb::test::HeaderList{}, std::size_t{256} << 20);
      if (!beast_->is_open()) die("stream: " + beast_->error());
    } else {
      raw_.emplace(port);
    }
  }
  ~StreamClient() {
    if (beast_) (void)beast_->close();
  }

  // Sends the request and reads until `expected` frames arrived; returns the frames counted.
  std::size_t stream(const Range& range, std::size_t expected) {
    const std::string request = R"({"start_time":")" + gb::base::format_rfc3339(range.start) + R"(","end_time":")" +
                                gb::base::format_rfc3339(range.end) + R"(","order":"ascending"})";
    if (raw_) {
      raw_->write(request);
    } else if (auto sent = beast_->write(request); !sent) {
      die("stream: " + sent.error().message);
    }
    std::size_t frames = 0;
    std::string beast_text;
    while (frames < expected) {
      std::string_view text;
      if (raw_) {
        text = raw_->read();
      } else {
        auto read = beast_->read();
        if (!read) die("stream: " + read.error().message);
        beast_text = std::move(*read);
        text = beast_text;
      }
      if (text.empty() || text.front() != '[') continue;  // keep-alive
      const std::size_t counted = count_batch_frames(text);
      if (parse_ && nlohmann::json::parse(text).size() != counted) die("stream: a batch's frames were miscounted");
      frames += counted;
      bytes_ += text.size();
    }
    return frames;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::optional<RawWebSocket> raw_;
  std::optional<gb::test::LoopbackWebSocket> beast_;
  bool parse_;
  std::size_t bytes_ = 0;
};

// Seconds on each side over the same frames.
struct RunFigures {
  double stream_s = 0;
  double direct_s = 0;
  std::size_t frames = 0;
  double ratio() const { return stream_s / direct_s; }
  double stream_fps() const { return frames / stream_s; }
  double direct_fps() const { return frames / direct_s; }
};

struct Spread {
  double min = 0;
  double q1 = 0;
  double median = 0;
  double q3 = 0;
  double max = 0;
};

// Quartiles by linear interpolation between the sorted values.
Spread spread_of(const std::vector<RunFigures>& runs, double (RunFigures::*figure)() const) {
  std::vector<double> values;
  for (const RunFigures& run : runs) values.push_back((run.*figure)());
  std::sort(values.begin(), values.end());
  const auto at = [&](double share) {
    const double position = share * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(position);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
  };
  return {values.front(), at(0.25), at(0.5), at(0.75), values.back()};
}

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
  int runs = 15;
  bool parse = false;
  bool beast_client = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (arg == "--parse") parse = true;
    if (arg == "--beast-client") beast_client = true;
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
    ranges.push_back({"whole day", day_start, day_end});

    auto engine = gb::test::start_engine_server(runtime, dir, *db);
    if (!engine) die(engine.error().message);

    std::printf("recording: %llu frames in one day, cores: %u, runs: %d, client: %s, %s\n",
                static_cast<unsigned long long>(generated->frames), std::thread::hardware_concurrency(), runs,
                beast_client ? "Beast (checks UTF-8)" : "raw frames", parse ? "parses every batch" : "counts frames");
    std::printf("%-26s %7s %10s %12s %10s %12s %7s\n", "range", "frames", "stream_s", "stream_fps", "direct_s",
                "direct_fps", "ratio");
    // Per run: the four quarters' seconds summed on each side, and the whole day's.
    std::vector<RunFigures> quarters;
    std::vector<RunFigures> whole_days;
    // One unmeasured pass of both sides first: the frames each range sends, and the database's
    // pages in the page cache and in the connections' caches, so that neither side's figure
    // pays for warming what the other then finds warm.
    std::vector<std::size_t> expected;
    {
      StreamClient warming(engine->http->port(), parse, beast_client);
      for (const Range& range : ranges) {
        expected.push_back(runtime.block_on(direct_load(**db, range.start, range.end)));
        (void)warming.stream(range, expected.back());
      }
    }
    for (int run = 0; run < runs; ++run) {
      StreamClient client(engine->http->port(), parse, beast_client);
      RunFigures quarter_sums;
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
          quarter_sums.stream_s += stream_s;
          quarter_sums.direct_s += direct_s;
          quarter_sums.frames += frames;
        } else {
          whole_days.push_back({stream_s, direct_s, frames});
        }
      }
      quarters.push_back(quarter_sums);
      std::printf("run %d: %zu KB of batches, quarters %.2f\n", run + 1, client.bytes() / 1024, quarter_sums.ratio());
    }
    // Medians over the runs, each run's ratio taken from its own two sides, so that a run slowed
    // by the machine's other work moves one figure of many instead of the total.
    const Spread quarter_ratio = spread_of(quarters, &RunFigures::ratio);
    const Spread whole_day_ratio = spread_of(whole_days, &RunFigures::ratio);
    std::printf("quarters ratio over %d runs: min %.2f, q1 %.2f, median %.2f, q3 %.2f, max %.2f\n", runs,
                quarter_ratio.min, quarter_ratio.q1, quarter_ratio.median, quarter_ratio.q3, quarter_ratio.max);
    std::printf("whole-day ratio over %d runs: min %.2f, q1 %.2f, median %.2f, q3 %.2f, max %.2f\n", runs,
                whole_day_ratio.min, whole_day_ratio.q1, whole_day_ratio.median, whole_day_ratio.q3,
                whole_day_ratio.max);
    std::printf("stream_frames_per_s: %.0f\n", spread_of(quarters, &RunFigures::stream_fps).median);
    std::printf("direct_load_frames_per_s: %.0f\n", spread_of(quarters, &RunFigures::direct_fps).median);
    std::printf("stream_over_direct: %.2f\n", quarter_ratio.median);
    std::printf("stream_over_direct_iqr: %.2f\n", quarter_ratio.q3 - quarter_ratio.q1);
    engine->http->stop();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
