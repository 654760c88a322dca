// Fuzz harness for the engine's request handling, over a real loopback socket: the HTTP
// transport (framing, heads, chunked bodies and their trailers, bodies, keep-alive and
// pipelining) with the request layers that read what a page sends (Host and Origin, CORS),
// and WebSocket frames after an upgrade. One server is started on the first input, on a free
// port, and serves every input of the process.
//
// The input's first byte chooses what comes before the rest of it:
//   0: nothing (the bytes are the whole conversation);
//   1: the head of a chunked POST (the rest is its body, trailer and whatever follows);
//   2: a WebSocket upgrade that the server accepts (the rest is frames).
// The harness sends it all, closes its sending side, and reads until the server closes.
//
// Invariants: the server closes every connection within its own time limits (no hang); an
// answer is a well-formed status line; once the connection is closed the server holds no
// connection and the process no more descriptors than before the input (nothing left open).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_support.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/http_server.h"
#include "glimmerbox/engine/server/middleware.h"
#include "glimmerbox/engine/server/router.h"
#include "glimmerbox/engine/server/websocket.h"
#include "glimmerbox/test/loopback_client.h"

namespace {

namespace server = glimmerbox::engine::server;
using glimmerbox::fuzz::require;
using namespace std::chrono_literals;

constexpr std::string_view kChunkedHead =
    "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct Served {
  glimmerbox::base::Runtime runtime{glimmerbox::base::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<server::HttpServer> http;
  std::size_t descriptors = 0;  // of the process, with the server up and idle
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

Served& served() {
  static Served* const s = [] {
    auto* out = new Served();
    server::Router router;
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      (void)router.add(method, "/echo", [](server::HttpRequest& request) {
        return server::ready(server::HttpResponse::text(200, request.body));
      });
    }
    (void)router.add("GET", "/ws", [](server::HttpRequest& request) {
      server::HttpResponse response = server::HttpResponse::empty(request.websocket_upgrade ? 101 : 400);
      if (!request.websocket_upgrade) return server::ready(std::move(response));
      response.upgrade = std::make_shared<server::WebSocketTask>([](server::WebSocket& ws) -> glimmerbox::base::Task<void> {
        while (true) {
          auto message = co_await ws.read();
          if (!message) co_return;
          if (message->kind == server::WsMessage::Kind::kText) {
            auto sent = co_await ws.send_text(std::move(message->data));
            if (!sent) co_return;
          }
        }
      });
      return server::ready(std::move(response));
    });
    router.layer(server::cors_layer);
    router.layer(server::host_guard_layer);
    server::HttpServerOptions options;
    options.port = 0;
    options.body_limit = 64 * 1024;
    options.read_timeout = std::chrono::seconds(1);
    options.write_timeout = std::chrono::seconds(1);
    options.websocket_message_limit = 64 * 1024;
    auto started = server::HttpServer::start(out->runtime, std::move(router), options);
    require(started.has_value(), "the server did not start");
    out->http = std::move(*started);
    out->descriptors = open_descriptors();
    return out;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Served& s = served();
  const std::string_view input = glimmerbox::fuzz::as_text(data, size);
  std::string bytes;
  if (!input.empty()) {
    const unsigned mode = static_cast<unsigned char>(input[0]) % 3;
    if (mode == 1) bytes = kChunkedHead;
    if (mode == 2) bytes = kUpgrade;
    bytes += input.substr(1);
  }

  // Past the server's own limits (1 s to read a request, 2 s to drain after a refusal).
  const glimmerbox::test::RawExchange exchanged = glimmerbox::test::exchange_raw(s.http->port(), bytes, 4s, true);
  require(exchanged.closed, "the server left a connection open past its time limits");
  const std::string& received = exchanged.received;
  require(received.empty() || received.starts_with("HTTP/1.1 ") || received.starts_with("HTTP/1.0 "),
          "an answer that is not a status line");

  // The server's side of the connection is gone soon after ours.
  const auto until = std::chrono::steady_clock::now() + 3s;
  const auto settled = [&] { return s.http->open_connections() == 0 && open_descriptors() <= s.descriptors; };
  while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  require(s.http->open_connections() == 0, "the server still holds a connection it closed");
  require(open_descriptors() <= s.descriptors, "descriptors left open after the connection closed");
  return 0;
}
