#include "glimmerbox/base/log.h"
#include "glimmerbox/engine/server/websocket.h"

namespace glimmerbox::engine::server {

namespace {
const auto& limiter_log() {
  static const auto logger = base::logger("glimmerbox_engine::routes::websocket");
  return logger;
}
}  // namespace

WsConnectionGuard::~WsConnectionGuard() {
  if (!count_) return;
  const std::size_t before = count_->fetch_sub(1);
  limiter_log()->debug("WebSocket connection closed, count: {} -> {}", before, before - 1);
}

std::optional<WsConnectionGuard> WsConnectionLimiter::try_acquire() const {
  std::size_t current = count_->load();
  while (true) {
    if (current >= kLimit) {
      limiter_log()->error("WebSocket connection limit reached ({}/{}), rejecting new connection", current, kLimit);
      return std::nullopt;
    }
    if (count_->compare_exchange_weak(current, current + 1)) {
      limiter_log()->debug("WebSocket connection acquired, count: {} -> {}", current, current + 1);
      return WsConnectionGuard(count_);
    }
  }
}

HttpResponse too_many_websockets() {
  HttpResponse response = HttpResponse::empty(503);
  response.body = "Too many WebSocket connections";
  return response;
}

HttpResponse not_a_websocket_upgrade() {
  return HttpResponse::text(400, "Request is not a valid WebSocket upgrade");
}

}  // namespace glimmerbox::engine::server
