// Requests meant to hurt the engine, sent to it as a user starts it (the harness):
//   - oversized and malformed framings (a chunked body's trailer of 64 KiB and more, chunk lines
//     without end, broken sizes, heads past their limits, broken WebSocket frames), each sent
//     several times: every one is answered 4xx (or, for WebSocket frames, the socket closed) and
//     the engine holds no more descriptors and no connection in CLOSE-WAIT afterwards, and stops
//     promptly;
//   - a flood of refused requests (a foreign page's writes, rebound host names): the log grows
//     by a line per source and minute (so by well under 1 MB an hour), not a line a request.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/test/temp_dir.h"
#include "support/harness.h"

// A named namespace: the tests of this folder share unity batches, whose anonymous namespaces
// are one.
namespace hostile_requests {

namespace fs = std::filesystem;
using glimmerbox::test::EngineHarness;
using namespace std::chrono_literals;
using namespace std::string_literals;

EngineHarness start_engine(const fs::path& dir) {
  return EngineHarness(dir, {"--disable-vision", "--disable-audio"}, {{"GLIMMERBOX_API_BASE_URL", "http://127.0.0.1:9"}});
}

// Sends `bytes` on a new connection, closes the sending side (as a client that leaves does),
// and reads until the engine closes it; what the engine sent.
std::string exchange(std::uint16_t port, const std::string& bytes) {
  return glimmerbox::test::exchange_raw(port, bytes, 15s, true).received;
}

std::size_t open_descriptors(int pid) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Connections to `port` in CLOSE-WAIT (the peer closed, we did not) in the engine's tables.
std::size_t close_wait_connections(int pid, std::uint16_t port) {
  std::size_t n = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "08") continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

const std::string kChunkedHead =
    "POST /raw_sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kUpgrade =
    "GET /ws/events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(HostileRequestsE2e, MalformedFramingsAreAnswered4xxAndLeaveNoDescriptorBehind) {
  glimmerbox::test::TempDir dir("gb-hostile-framing");
  EngineHarness engine = start_engine(dir.path());
  const int pid = engine.child().pid();
  ASSERT_EQ(glimmerbox::test::http_request(engine.port(), "GET", "/health").status, 200u);
  const std::size_t before = open_descriptors(pid);

  struct Case {
    std::string name, bytes, status;
  };
  const std::string body = "{\"query\":\"SELECT 1\"}";
  const std::string chunk = "14\r\n" + body + "\r\n";
  const Case cases[] = {
      {"trailer field of 65,535 bytes", kChunkedHead + chunk + "0\r\nX-Trailer: " + std::string(65535, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"trailer field of 70,000 bytes", kChunkedHead + chunk + "0\r\nX-Trailer: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"trailer field name of 65,535 bytes", kChunkedHead + chunk + "0\r\n" + std::string(65535, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431"},
      {"trailer of many small fields", [&] {
         std::string t = kChunkedHead + chunk + "0\r\n";
         for (int i = 0; i < 2000; ++i) t += "X-" + std::to_string(i) + ": v\r\n";
         return t + "\r\n";
       }(),
       "HTTP/1.1 431"},
      {"trailer without its end", kChunkedHead + chunk + "0\r\nX-Trailer: " + std::string(300000, 'a'), "HTTP/1.1 431"},
      {"chunk extension without end", kChunkedHead + "14;ext=" + std::string(300000, 'e'), "HTTP/1.1 431"},
      {"chunk size not hexadecimal", kChunkedHead + "zz\r\n" + body + "\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"chunk size past 64 bits", kChunkedHead + "1FFFFFFFFFFFFFFFFF\r\n", "HTTP/1.1 4"},
      {"chunk larger than the body limit", kChunkedHead + "7FFFFFFF\r\n" + std::string(10000, 'c'), "HTTP/1.1 413"},
      {"chunk data without its line end", kChunkedHead + "14\r\n" + body + "XX0\r\n\r\n", "HTTP/1.1 400"},
      {"head field of 70,000 bytes", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"Content-Length and chunked",
       "POST /raw_sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"Content-Length past the body limit", "POST /raw_sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 413"},
      {"NUL in the request line", "GET /hea\0lth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"s, "HTTP/1.1 400"},
      // WebSocket frames after a good upgrade: unmasked, a reserved opcode, a length past the
      // message limit. The socket is closed.
      {"unmasked WebSocket frame", kUpgrade + "\x81\x05hello"s, "HTTP/1.1 101"},
      {"reserved WebSocket opcode", kUpgrade + "\x83\x80\x01\x02\x03\x04"s, "HTTP/1.1 101"},
      {"WebSocket frame past the message limit",
       kUpgrade + "\x82\xff\x00\x00\x00\x10\x00\x00\x00\x00\x01\x02\x03\x04"s, "HTTP/1.1 101"},
  };
  constexpr int kRounds = 8;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string received = exchange(engine.port(), c.bytes);
      ASSERT_TRUE(received.starts_with(c.status)) << c.name << ": " << received.substr(0, 200);
      if (!c.status.starts_with("HTTP/1.1 101")) {
        EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
      }
    }
    engine.drain();
  }

  // Every connection is gone: as many descriptors as before, none waiting in CLOSE-WAIT.
  std::size_t now = open_descriptors(pid);
  for (int i = 0; i < 100 && now > before; ++i) {
    std::this_thread::sleep_for(50ms);
    now = open_descriptors(pid);
  }
  EXPECT_LE(now, before) << "descriptors left open by " << std::size(cases) * kRounds << " requests";
  EXPECT_EQ(close_wait_connections(pid, engine.port()), 0u);
  EXPECT_EQ(glimmerbox::test::http_request(engine.port(), "GET", "/health").status, 200u);

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

// Sends `count` pipelined requests on one connection and returns how many were answered with
// `status`.
std::size_t pipelined(std::uint16_t port, const std::string& request, std::size_t count, std::string_view status) {
  const int fd = glimmerbox::test::connect_loopback_socket(port);
  if (fd < 0) return 0;
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string batch;
  for (std::size_t i = 0; i < count; ++i) batch += request;
  std::size_t answered = 0;
  std::string received;
  std::size_t sent = 0;
  char chunk[65536];
  while (answered < count) {
    if (sent < batch.size()) {
      const ssize_t n = ::send(fd, batch.data() + sent, std::min<std::size_t>(batch.size() - sent, 65536), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, sent < batch.size() ? MSG_DONTWAIT : 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t at = received.find(status); at != std::string::npos; at = received.find(status)) {
      ++answered;
      received.erase(0, at + status.size());
    }
  }
  ::close(fd);
  return answered;
}

TEST(HostileRequestsE2e, ARefusalFloodGrowsTheLogByALineASource) {
  glimmerbox::test::TempDir dir("gb-hostile-flood");
  EngineHarness engine = start_engine(dir.path());
  // The engine's log (its standard output), read while the flood runs.
  std::mutex mutex;
  std::string log;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      auto got = engine.child().read_some(glimmerbox::base::ChildStream::kStdout,
                                          glimmerbox::base::deadline_after(100ms));
      if (got && !got->empty()) {
        std::lock_guard lock(mutex);
        log += *got;
      }
    }
  });
  const auto log_size = [&] {
    std::lock_guard lock(mutex);
    return log.size();
  };
  std::this_thread::sleep_for(500ms);
  const std::size_t at_start = log_size();
  const auto started = std::chrono::steady_clock::now();

  // A page's no-cors POSTs and a rebound name's requests, 20,000 of them.
  const std::string cross_site =
      "POST /pipes/digest/run HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
      "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
  const std::string fetch_site =
      "POST /audio/stop HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n\r\n";
  const std::string rebound = "GET /health HTTP/1.1\r\nHost: evil.example:3030\r\n\r\n";
  std::size_t refused = 0;
  for (int round = 0; round < 4; ++round) {
    refused += pipelined(engine.port(), cross_site, 2000, "HTTP/1.1 403");
    refused += pipelined(engine.port(), fetch_site, 1000, "HTTP/1.1 403");
    refused += pipelined(engine.port(), rebound, 2000, "HTTP/1.1 403");
  }
  EXPECT_EQ(refused, 20000u);
  const auto took = std::chrono::steady_clock::now() - started;
  std::this_thread::sleep_for(500ms);
  reading.store(false);
  reader.join();

  const std::string grown = log.substr(at_start);
  std::size_t lines = 0;
  for (std::size_t at = grown.find("refused a "); at != std::string::npos; at = grown.find("refused a ", at + 1)) ++lines;
  // One line for each of the three sources within the minute (a line a refusal was 2 MB).
  ASSERT_LT(took, 60s) << "the flood outlasted the log's interval";
  EXPECT_LE(lines, 3u) << grown.substr(0, 2000);
  EXPECT_GE(lines, 1u) << "the refusals are still logged";
  EXPECT_NE(grown.find("refused a cross-site request from \"https://evil.example\": \"POST /pipes/digest/run\""),
            std::string::npos)
      << grown.substr(0, 2000);
  EXPECT_LT(grown.size(), 4096u) << grown.substr(0, 2000);
}

}  // namespace hostile_requests
