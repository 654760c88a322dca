#pragma once
// The engine's HTTP/1.1 and WebSocket transport: accepts connections on a loopback address,
// reads requests with size and time limits, runs them through a Router and writes the
// answers, keeping connections alive between requests; an answer with an upgrade task turns
// its connection into a WebSocket.
//
// A request the transport cannot take is answered with its status and the connection closed:
// a request line longer than the head limit 414; a longer head or too many fields 431; a body
// over its limit 413; a client that stops inside a request 408; anything malformed 400 (bad
// or conflicting Content-Length and Transfer-Encoding, a field line without a colon, bare LF
// line ends, a version other than HTTP/1.0 and 1.1, two Host fields).
//
// Every connection is one coroutine on its own strand of the runtime. stop() shuts down
// gracefully: the listener closes at once, connections waiting for their next request are
// closed, requests being handled finish and are answered (then their connection closes), an
// upgrade asked for on them is refused with 503, WebSockets get a closing handshake; whatever
// is still open after the grace period is dropped. begin_stop() does the first part alone and
// returns, so that a host can stop taking work at once and wait for the rest later: the grace
// period counts from the first of the two. Thread-safe; stop() is called from a thread outside
// the runtime (main, a test).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/engine/server/router.h"

namespace glimmerbox::base {
class Runtime;
}

namespace glimmerbox::engine::server {

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 3030;                             // 0: any free port
  std::size_t body_limit = 2 * 1024 * 1024;              // bytes; larger bodies get 413
  std::uint32_t header_limit = 8 * 1024;                 // bytes of request line and fields
  std::size_t header_field_limit = 100;                  // fields of one request; more get 431
  std::chrono::seconds read_timeout{30};                 // a request (head and body) or an idle keep-alive
  std::chrono::seconds write_timeout{30};
  std::size_t websocket_message_limit = 16 * 1024 * 1024;  // bytes of one client message
  std::chrono::milliseconds shutdown_grace{5000};
};

class HttpServer {
 public:
  // Pending connections the listening socket queues.
  static constexpr int kListenBacklog = 1024;

  // Binds the listener (backlog kListenBacklog) and starts accepting on `runtime`. Fails (kIo)
  // with the operating system's error text alone ("Address already in use") when the address
  // cannot be bound.
  [[nodiscard]] static base::Result<std::unique_ptr<HttpServer>> start(base::Runtime& runtime, Router router,
                                                                       HttpServerOptions options = {});
  ~HttpServer();  // stop()

  // The bound port (the chosen one when the options asked for 0).
  [[nodiscard]] std::uint16_t port() const;
  // Connections currently open, WebSockets included.
  [[nodiscard]] std::size_t open_connections() const;

  // Graceful shutdown as described above; idempotent; returns once every connection ended, or
  // at most the grace period (and a moment for the dropped ones) after the shutdown began.
  void stop();
  // The start of it: no new connection or upgrade from now on, open ones are told to end.
  // Returns at once; idempotent.
  void begin_stop();

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace glimmerbox::engine::server
