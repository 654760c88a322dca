#pragma once
// HTTP and WebSocket clients for tests that speak to a server on 127.0.0.1 over a real socket
// (the in-process server, the engine harness). Beast stays inside loopback_client.cpp, so the
// tests that use these compile without it.
//
// Each HTTP request opens its own connection. A LoopbackWebSocket is one connection, owned by
// one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Response header fields; names compare without case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`, or "" when absent.
  [[nodiscard]] std::string operator[](std::string_view name) const;
  [[nodiscard]] std::size_t count(std::string_view name) const;
  [[nodiscard]] const HeaderList& all() const { return fields_; }

 private:
  HeaderList fields_;
};

struct HttpReply {
  unsigned status = 0;
  HttpHeaders headers;
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:`port` with Host set to that address (a Host
// in `headers` replaces it). Bodies up to 256 MiB are read. Throws a std::runtime_error when
// the connection or the exchange fails, or takes over 120 s, which fails the calling test.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = {}, const HeaderList& headers = {});

// One keep-alive connection for a series of requests, as a browser would hold it; benchmarks
// time requests over it. Throws a std::runtime_error when connecting or an exchange fails.
class LoopbackHttpConnection {
 public:
  explicit LoopbackHttpConnection(std::uint16_t port);
  ~LoopbackHttpConnection();
  LoopbackHttpConnection(const LoopbackHttpConnection&) = delete;
  LoopbackHttpConnection& operator=(const LoopbackHttpConnection&) = delete;

  // A GET asking to keep the connection open; bodies up to 64 MiB are read.
  HttpReply get(const std::string& target);

 private:
  struct Impl;  // the I/O context, the stream and its read buffer, in loopback_client.cpp
  std::unique_ptr<Impl> impl_;
};

// A blocking TCP socket connected to 127.0.0.1:`port`, for tests that write raw bytes; -1 when
// nothing accepts there. The caller closes it.
[[nodiscard]] int connect_loopback_socket(std::uint16_t port);

// One conversation of raw bytes with a server on 127.0.0.1:`port`: `bytes` sent (a server
// that closes early ends the sending), the sending side then closed when `close_sending` (as a
// client that leaves does), and everything read until the server closes or `limit` passes
// between two reads.
struct RawExchange {
  std::string received;  // every byte the server sent
  bool closed = false;   // the server closed the connection (not our time limit)
};
[[nodiscard]] RawExchange exchange_raw(std::uint16_t port, std::string_view bytes, std::chrono::seconds limit,
                                       bool close_sending);

// Whether something accepts TCP connections on 127.0.0.1:`port` right now.
[[nodiscard]] bool loopback_port_accepts(std::uint16_t port);

// A WebSocket client connection to ws://127.0.0.1:`port``target`, with the upgrade request's
// extra `headers` (an Origin, say). Whether the server upgraded is in status() and error().
class LoopbackWebSocket {
 public:
  LoopbackWebSocket(std::uint16_t port, const std::string& target, const HeaderList& headers = {},
                    std::size_t max_message_bytes = std::size_t{64} << 20);
  // Drops the connection without a closing handshake.
  ~LoopbackWebSocket();
  LoopbackWebSocket(const LoopbackWebSocket&) = delete;
  LoopbackWebSocket& operator=(const LoopbackWebSocket&) = delete;

  // The status of the answer to the upgrade (101 when upgraded); 0 when none came.
  [[nodiscard]] unsigned status() const;
  [[nodiscard]] bool is_open() const;
  // Why the upgrade failed; empty when open.
  [[nodiscard]] const std::string& error() const;

  // The next message, as text, waiting at most 60 s; a message over max_message_bytes is an
  // error.
  [[nodiscard]] base::Result<std::string> read();
  // The same waiting at most `limit`: kTimeout "read: no message within N ms" after it, and the
  // connection is dropped then (later reads and writes fail), so a test that waits for a
  // message the server never sends fails in time instead of hanging.
  [[nodiscard]] base::Result<std::string> read(std::chrono::milliseconds limit);
  [[nodiscard]] base::Result<void> write(std::string_view text);
  // The closing handshake with status "normal".
  [[nodiscard]] base::Result<void> close();

 private:
  struct Impl;  // the I/O context and the Beast stream, in loopback_client.cpp
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::test
