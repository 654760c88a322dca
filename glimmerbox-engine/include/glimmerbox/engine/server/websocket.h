#pragma once
// WebSocket connections as route tasks see them, and the admission limiter shared by every
// WebSocket route of the engine.
//
// WebSocket is implemented over the HTTP library by the transport and by fakes in tests. One
// read and one send may be outstanding at the same time (the two directions are independent);
// sends are serialised by the caller. The protocol layer answers pings and completes the
// closing handshake itself.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {

struct WsMessage {
  enum class Kind { kText, kBinary };
  Kind kind = Kind::kText;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next data message; kClosed once the peer closed or the connection broke.
  virtual base::Task<base::Result<WsMessage>> read() = 0;
  virtual base::Task<base::Result<void>> send_text(std::string text) = 0;
  // A ping with an empty payload.
  virtual base::Task<base::Result<void>> ping() = 0;
  // Drops the connection at once (no closing handshake); pending operations end with an
  // error. A connection task calls it when one of its directions ends, so the other one
  // cannot wait for ever.
  virtual void abort() = 0;
};

class WsConnectionLimiter;

// One admission slot; releasing it (destruction) frees the slot. Move-only.
class WsConnectionGuard {
 public:
  WsConnectionGuard(WsConnectionGuard&& other) noexcept : count_(std::move(other.count_)) {}
  WsConnectionGuard& operator=(WsConnectionGuard&&) = delete;
  WsConnectionGuard(const WsConnectionGuard&) = delete;
  ~WsConnectionGuard();

 private:
  friend class WsConnectionLimiter;
  explicit WsConnectionGuard(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// At most kLimit WebSocket connections open at once across all WebSocket routes. Lock-free:
// admission is a compare-and-swap loop, so the count never passes the limit. Copies share the
// count; thread-safe.
class WsConnectionLimiter {
 public:
  static constexpr std::size_t kLimit = 100;

  WsConnectionLimiter() : count_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  // A slot, or none (logged) when kLimit connections are open.
  [[nodiscard]] std::optional<WsConnectionGuard> try_acquire() const;
  [[nodiscard]] std::size_t count() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// The answer to an upgrade refused for lack of a slot: 503 "Too many WebSocket connections",
// no content type.
HttpResponse too_many_websockets();

// The answer to a request on a WebSocket route that is not a valid upgrade: 400.
HttpResponse not_a_websocket_upgrade();

// The 101 answer that hands the connection to `task` once the upgrade completed; `guard` is
// kept until the task ends, or released at once when the upgrade never completes.
template <class Fn>
HttpResponse accept_websocket(WsConnectionGuard guard, Fn task) {
  HttpResponse response = HttpResponse::empty(101);
  auto slot = std::make_shared<WsConnectionGuard>(std::move(guard));
  response.upgrade = std::make_shared<WebSocketTask>(
      [slot = std::move(slot), task = std::move(task)](WebSocket& socket) mutable {
        // The task becomes the slot's only owner, so the slot is freed the moment it ends.
        return task(socket, std::exchange(slot, nullptr));
      });
  return response;
}

}  // namespace glimmerbox::engine::server
