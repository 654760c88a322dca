#include "glimmerbox/engine/server/ws_channels.h"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "glimmerbox/base/interval.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/engine/server/health.h"
#include "glimmerbox/engine/server/local_time.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::server {

namespace {

const auto& channels_log() {
  static const auto logger = base::logger("glimmerbox_engine::routes::websocket");
  return logger;
}

// Reads and discards until the client's stream ends.
base::Task<void> discard_client_messages(WebSocket& socket) {
  while (true) {
    auto message = co_await socket.read();
    if (!message && message.error().code == base::ErrorCode::kClosed) co_return;
    if (!message) co_return;
  }
}

base::Task<void> send_health_loop(std::shared_ptr<ServerState> state, WebSocket& socket) {
  base::Interval interval(std::chrono::seconds(5));
  while (true) {
    co_await interval.tick();
    HealthCheckResponse health = co_await health_check(state);
    auto sent = co_await socket.send_text(localize_json_text(base::dump_json(to_json(health))));
    if (!sent) {
      channels_log()->error("Failed to send health status: {}", sent.error().message);
      co_return;
    }
  }
}

base::Task<void> send_metrics_loop(std::shared_ptr<ServerState> state, WebSocket& socket) {
  base::Interval interval(std::chrono::milliseconds(500));
  while (true) {
    co_await interval.tick();
    auto sent = co_await socket.send_text(metrics_message(*state));
    if (!sent) {
      channels_log()->error("Failed to send metrics: {}", sent.error().message);
      co_return;
    }
  }
}

// Runs the client reader and a sender side by side; whichever ends first ends the other (the
// socket is dropped so a reader waiting for the client wakes up).
template <class Sender>
base::Task<void> run_channel(WebSocket& socket, Sender sender) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto reader = [](WebSocket& s) -> base::Task<void> {
    co_await discard_client_messages(s);
  }(socket);
  auto writer = [](WebSocket& s, Sender send) -> base::Task<void> {
    co_await std::move(send);
    s.abort();
  }(socket, std::move(sender));
  co_await (std::move(reader) || std::move(writer));
}

}  // namespace

std::string metrics_message(const ServerState& state) {
  const AudioMetricsSnapshot a = state.audio_metrics->snapshot();
  const std::map<std::string, double> levels = state.audio_metrics->device_levels();
  const VisionMetricsSnapshot v = state.vision_metrics->snapshot();
  // nlohmann::json keeps members sorted by name, which is the order this message promises.
  nlohmann::json message;
  message["audio"] = {{"audio_level_rms", a.audio_level_rms},
                      {"chunks_sent", a.chunks_sent},
                      {"device_levels", nlohmann::json::object()},
                      {"total_words", a.total_words},
                      {"vad_passed", a.vad_passed},
                      {"vad_rejected", a.vad_rejected}};
  for (const auto& [name, level] : levels) message["audio"]["device_levels"][name] = level;
  message["vision"] = {{"frames_captured", v.frames_captured},
                       {"ocr_completed", v.ocr_completed},
                       {"ocr_queue_depth", v.ocr_queue_depth}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Task<void> health_ws_socket(std::shared_ptr<ServerState> state, WebSocket& socket,
                                  std::shared_ptr<WsConnectionGuard> guard) {
  co_await run_channel(socket, send_health_loop(state, socket));
  channels_log()->debug("WebSocket connection closed gracefully");
  guard.reset();
}

base::Task<void> metrics_ws_socket(std::shared_ptr<ServerState> state, WebSocket& socket,
                                   std::shared_ptr<WsConnectionGuard> guard) {
  co_await run_channel(socket, send_metrics_loop(state, socket));
  channels_log()->debug("Metrics WebSocket connection closed");
  guard.reset();
}

base::Task<HttpResponse> health_ws_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  if (!request.websocket_upgrade) co_return not_a_websocket_upgrade();
  auto guard = state->ws_connections.try_acquire();
  if (!guard) co_return too_many_websockets();
  co_return accept_websocket(std::move(*guard),
                             [state](WebSocket& socket, std::shared_ptr<WsConnectionGuard> slot) {
                               return health_ws_socket(state, socket, std::move(slot));
                             });
}

base::Task<HttpResponse> metrics_ws_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  if (!request.websocket_upgrade) co_return not_a_websocket_upgrade();
  auto guard = state->ws_connections.try_acquire();
  if (!guard) co_return too_many_websockets();
  co_return accept_websocket(std::move(*guard),
                             [state](WebSocket& socket, std::shared_ptr<WsConnectionGuard> slot) {
                               return metrics_ws_socket(state, socket, std::move(slot));
                             });
}

}  // namespace glimmerbox::engine::server
