// The transport's answers to requests it cannot take, over a real loopback socket: raw request
// bytes in, the status line out, then the connection closed by the server. A router with one
// route stands behind the server, so that a request the transport lets through is seen to be
// answered by it.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/http_server.h"
#include "glimmerbox/engine/server/router.h"
#include "glimmerbox/engine/server/websocket.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/require_tool.h"

namespace glimmerbox::engine::server {
namespace {

using namespace std::chrono_literals;

using Exchange = ::glimmerbox::test::RawExchange;

// Sends `bytes` on a new connection to 127.0.0.1:`port` and reads until the server closes it
// or 10 s pass.
Exchange exchange(std::uint16_t port, const std::string& bytes) {
  return ::glimmerbox::test::exchange_raw(port, bytes, std::chrono::seconds(10), false);
}

std::string status_line(const std::string& received) { return received.substr(0, received.find("\r\n")); }

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router;
    for (const char* method : {"GET", "POST"}) {
      ASSERT_TRUE(router.add(method, "/echo", [](HttpRequest& request) {
        return ready(HttpResponse::text(200, "echo:" + request.body));
      }));
    }
    // Answers after 600 ms, so that the next read of its connection begins that much later.
    ASSERT_TRUE(router.add("GET", "/slow", [](HttpRequest&) -> base::Task<HttpResponse> {
      co_await base::sleep_for(600ms);
      co_return HttpResponse::text(200, "slow answer");
    }));
    // WebSockets that stay open until the peer (or the server's shutdown) closes them; the
    // held one answers its upgrade only once the test lets it.
    const auto upgrade = [](HttpRequest& request) {
      HttpResponse response = HttpResponse::empty(request.websocket_upgrade ? 101 : 400);
      if (!request.websocket_upgrade) return response;
      response.upgrade = std::make_shared<WebSocketTask>([](WebSocket& ws) -> base::Task<void> {
        while (true) {
          auto message = co_await ws.read();
          if (!message) co_return;
        }
      });
      return response;
    };
    ASSERT_TRUE(router.add("GET", "/ws", [upgrade](HttpRequest& request) { return ready(upgrade(request)); }));
    ASSERT_TRUE(router.add("GET", "/ws-held", [this, upgrade](HttpRequest& request) -> base::Task<HttpResponse> {
      upgrade_entered_.store(true);
      while (!release_upgrade_.load()) co_await base::sleep_for(5ms);
      co_return upgrade(request);
    }));
    HttpServerOptions options;
    options.port = 0;
    options.body_limit = 1024;
    options.read_timeout = 1s;
    auto server = HttpServer::start(runtime_, router, options);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<HttpServer> server_;
  std::atomic<bool> upgrade_entered_{false};  // the held upgrade's handler runs
  std::atomic<bool> release_upgrade_{false};  // it may answer now
};

std::string fields(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "X-Field-" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST_F(HttpServerTest, BrokenRequestsGetTheirStatusThenClose) {
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    std::string name, bytes, status;
  } cases[] = {
      // Controls: requests at the limits pass to the router.
      {"well formed", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\nConnection: close\r\n\r\nhi",
       "HTTP/1.1 200 OK"},
      {"long URL within the limit", "GET /echo?" + std::string(7000, 'a') + " HTTP/1.1\r\n" + host +
                                        "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"100 fields", "GET /echo HTTP/1.1\r\n" + host + "Connection: close\r\n" + fields(98) + "\r\n",
       "HTTP/1.1 200 OK"},
      {"Content-Length twice, same value",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       "HTTP/1.1 200 OK"},
      // Sizes.
      {"URL over the limit", "GET /echo?" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"URL without its line end, over the limit", "GET /" + std::string(20000, 'a'), "HTTP/1.1 414 URI Too Long"},
      {"one oversized field", "GET /echo HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"request line fits, head does not",
       "GET /echo?" + std::string(6000, 'a') + " HTTP/1.1\r\n" + host + "X-Big: " + std::string(3000, 'b') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"101 fields", "GET /echo HTTP/1.1\r\n" + host + "Connection: close\r\n" + fields(99) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body over the limit", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'c'),
       "HTTP/1.1 413 Payload Too Large"},
      // Framing of the body.
      {"Content-Length not a number", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: ten\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"negative Content-Length", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length twice, different values",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi",
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length then chunked",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked then Content-Length",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"transfer coding other than chunked",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nGET /echo HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Syntax.
      {"field line without a colon", "GET /echo HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bare LF line ends", "GET /echo HTTP/1.1\nHost: 127.0.0.1\n\n", "HTTP/1.1 400 Bad Request"},
      {"bare LF after a field", "GET /echo HTTP/1.1\r\n" + host + "X-A: 1\nX-B: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/0.9", "GET /echo\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.2", "GET /echo HTTP/1.2\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/2.0", "GET /echo HTTP/2.0\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"no version digits", "GET /echo HTTP/x.y\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Host fields", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Stalls: the read limit passes inside a request.
      {"body stalls", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc", "HTTP/1.1 408 Request Timeout"},
      {"head stalls", "GET /echo HTTP/1.1\r\n" + host, "HTTP/1.1 408 Request Timeout"},
  };
  for (const auto& c : cases) {
    const Exchange result = exchange(server_->port(), c.bytes);
    EXPECT_EQ(status_line(result.received), c.status) << c.name;
    EXPECT_TRUE(result.closed) << c.name << ": the server left the connection open";
    if (!c.status.starts_with("HTTP/1.1 200")) {
      EXPECT_NE(result.received.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
      // One answer only: nothing after a refusal reached the router.
      EXPECT_EQ(result.received.find("echo:"), std::string::npos) << c.name;
    }
  }
}

TEST_F(HttpServerTest, IdleConnectionClosesWithoutAnswer) {
  const Exchange idle = exchange(server_->port(), "");
  EXPECT_TRUE(idle.closed);
  EXPECT_EQ(idle.received, "");
  // A keep-alive connection that goes quiet after a complete request is idle too.
  const Exchange after_one = exchange(server_->port(), "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(after_one.closed);
  EXPECT_EQ(status_line(after_one.received), "HTTP/1.1 200 OK");
  EXPECT_EQ(after_one.received.find("HTTP/1.1 408"), std::string::npos);
}

// A keep-alive connection's next read gets its whole time limit, counted from when it began,
// not from when an earlier read of the connection began.
TEST_F(HttpServerTest, EachReadOnAKeepAliveConnectionGetsItsOwnTimeLimit) {
  const int fd = ::glimmerbox::test::connect_loopback_socket(server_->port());
  ASSERT_GE(fd, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto send_text = [&](const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  };
  std::string received;
  char chunk[4096];
  auto receive = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
    return n > 0;
  };
  // The first read ends at once; its answer takes 600 ms, then the next read begins, 600 ms
  // into the first read's limit (1 s), and the request it reads stalls.
  send_text("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  while (received.find("slow answer") == std::string::npos && receive()) {
  }
  ASSERT_EQ(status_line(received), "HTTP/1.1 200 OK");
  received.clear();
  const auto next_read_began = std::chrono::steady_clock::now();
  send_text("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  while (receive()) {
  }
  const auto waited = std::chrono::steady_clock::now() - next_read_began;
  ::close(fd);
  EXPECT_EQ(status_line(received), "HTTP/1.1 408 Request Timeout");
  EXPECT_GE(waited, 900ms);
}

// Connections arriving in a burst (or while the router is still being built) wait in the
// listen queue; the system's default would be larger or smaller depending on the machine. The
// kernel reports a listening socket's queue size as its Send-Q.
TEST_F(HttpServerTest, ListensWithABacklogOf1024) {
  GLIMMERBOX_REQUIRE_TOOL("ss");
  base::ProcessOptions ss;
  ss.program = "ss";
  ss.args = {"-Hltn", "sport = :" + std::to_string(server_->port())};
  auto listed = base::run_process(ss, 10s);
  ASSERT_TRUE(listed && listed->status.success()) << (listed ? listed->err : listed.error().message);
  std::istringstream line(listed->out);
  std::string state;
  std::uint64_t queued = 0;
  std::uint64_t backlog = 0;
  ASSERT_TRUE(line >> state >> queued >> backlog) << listed->out;
  EXPECT_EQ(state, "LISTEN");
  // The kernel caps every backlog at net.core.somaxconn.
  std::uint64_t somaxconn = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  EXPECT_EQ(backlog, std::min<std::uint64_t>(HttpServer::kListenBacklog, somaxconn)) << listed->out;
}

// A stop must not be held by clients that go on arriving: from the moment it begins, no
// connection is taken, an upgrade whose handler was still running is refused instead of opening
// a WebSocket that would only be closed again, and the WebSockets already open are closed.
TEST_F(HttpServerTest, OnceTheStopBeganNoConnectionOrUpgradeIsTaken) {
  const std::uint16_t port = server_->port();
  glimmerbox::test::LoopbackWebSocket open(port, "/ws");
  ASSERT_EQ(open.status(), 101u) << open.error();
  unsigned held_status = 0;
  std::thread held_client([&] {
    glimmerbox::test::LoopbackWebSocket held(port, "/ws-held");
    held_status = held.status();
  });
  for (int i = 0; i < 1000 && !upgrade_entered_.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(upgrade_entered_.load());

  server_->begin_stop();
  release_upgrade_.store(true);
  held_client.join();
  EXPECT_EQ(held_status, 503u) << "an upgrade answered after the stop began opened a WebSocket";
  // The closing handshake of the open one.
  EXPECT_FALSE(open.read());
  // A connection made now is not served (refused, or closed without an answer).
  const Exchange late = exchange(port, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(late.received, "");
  const auto stopping = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
  EXPECT_EQ(server_->open_connections(), 0u);
}

}  // namespace
}  // namespace glimmerbox::engine::server
