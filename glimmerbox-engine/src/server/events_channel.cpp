// Compiled only with the event bus component (GLIMMERBOX_ENGINE_HAS_EVENTS); without it the
// engine has no /ws/events route.
#if defined(GLIMMERBOX_ENGINE_HAS_EVENTS)

#include "glimmerbox/engine/server/events_channel.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/engine/server/local_time.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/events/event_bus.h"

namespace glimmerbox::engine::server {

namespace {

const auto& ws_log() {
  static const auto logger = base::logger("glimmerbox_engine::routes::websocket");
  return logger;
}

// What /ws/events clients publish: the desktop shell's calendar events, and the meeting start
// and end markers that meeting speaker naming waits for. Anything else a client sends is
// dropped: a page must not be able to impersonate the capture pipelines on the bus.
constexpr std::array<std::string_view, 3> kClientEventNames{"calendar_events", "meeting_started", "meeting_ended"};

HttpResponse query_rejection(std::string_view detail) {
  return HttpResponse::text(400, "Failed to deserialize query string: " + std::string(detail));
}

events::EventSubscription subscribe_all(const ServerState& state) {
  if (state.event_bus) return state.event_bus->subscribe("");
  return events::subscribe_to_all_events();
}

base::Result<void> publish(const ServerState& state, std::string_view name, nlohmann::ordered_json data) {
  if (state.event_bus) return state.event_bus->send(name, std::move(data));
  return events::send_event(name, std::move(data));
}

// Warnings about refused names, for one connection. A name is the client's text, of any length:
// the log gets a short escaped prefix of it, and a client that sends refused names in a loop
// gets one warning per interval, saying how many more it sent since.
class RefusedNameLog {
 public:
  void refused(std::string_view name) {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < kInterval) {
      ++suppressed_;
      return;
    }
    const std::string_view prefix = base::utf8_prefix(name, kLoggedBytes);
    const std::string shown = nlohmann::json(std::string(prefix)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string cut = prefix.size() < name.size() ? fmt::format("… ({} bytes)", name.size()) : std::string();
    if (suppressed_ > 0) {
      ws_log()->warn("dropping client event with a name clients may not publish: {}{} ({} more dropped before it)", shown,
                     cut, suppressed_);
    } else {
      ws_log()->warn("dropping client event with a name clients may not publish: {}{}", shown, cut);
    }
    last_ = now;
    suppressed_ = 0;
  }

 private:
  static constexpr std::size_t kLoggedBytes = 64;
  static constexpr auto kInterval = std::chrono::seconds(10);
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

base::Task<void> publish_client_events(std::shared_ptr<ServerState> state, WebSocket& socket) {
  RefusedNameLog refusals;
  while (true) {
    auto message = co_await socket.read();
    if (!message) co_return;
    if (message->kind != WsMessage::Kind::kText) continue;
    auto event = parse_client_event(message->data);
    if (!event) continue;
    if (!is_client_publishable_event(event->name)) {
      refusals.refused(event->name);
      continue;
    }
    (void)publish(*state, event->name, std::move(event->data));
  }
}

base::Task<void> forward_bus_events(std::shared_ptr<ServerState> state, WebSocket& socket, bool images) {
  using namespace boost::asio::experimental::awaitable_operators;
  events::EventSubscription subscription = subscribe_all(*state);
  auto executor = co_await boost::asio::this_coro::executor;
  while (true) {
    boost::asio::steady_timer timer(executor, std::chrono::seconds(1));
    auto next = subscription.next();
    auto outcome = co_await (std::move(next) || timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1) {
      (void)co_await socket.ping();
      continue;
    }
    std::optional<events::Event> event = std::get<0>(std::move(outcome));
    if (!event) co_return;
    auto sent = co_await socket.send_text(event_message_text(event->name, std::move(event->data), images));
    if (!sent) {
      ws_log()->error("Failed to send websocket message: {}", sent.error().message);
      co_return;
    }
  }
}

base::Task<void> events_ws_socket(std::shared_ptr<ServerState> state, WebSocket& socket, bool images,
                                  std::shared_ptr<WsConnectionGuard> guard) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The first half to end ends the connection; the other is cancelled, and the socket dropped
  // so that a read waiting for the client returns.
  auto reader = [](std::shared_ptr<ServerState> s, WebSocket& ws) -> base::Task<void> {
    co_await publish_client_events(std::move(s), ws);
    ws.abort();
  }(state, socket);
  auto sender = [](std::shared_ptr<ServerState> s, WebSocket& ws, bool with_images) -> base::Task<void> {
    co_await forward_bus_events(std::move(s), ws, with_images);
    ws.abort();
  }(state, socket, images);
  co_await (std::move(reader) || std::move(sender));
  ws_log()->debug("WebSocket connection closed");
  guard.reset();
}

}  // namespace

bool is_client_publishable_event(std::string_view name) {
  for (std::string_view allowed : kClientEventNames) {
    if (allowed == name) return true;
  }
  return false;
}

std::expected<std::optional<bool>, HttpResponse> parse_events_query(std::string_view query) {
  std::optional<bool> images;
  bool seen = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string key = percent_decode(piece.substr(0, eq), true);
    if (key != "images") continue;
    if (seen) return std::unexpected(query_rejection("duplicate field `images`"));
    seen = true;
    const std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
    if (value == "true") {
      images = true;
    } else if (value == "false") {
      images = false;
    } else {
      return std::unexpected(query_rejection("provided string was not `true` or `false`"));
    }
  }
  return images;
}

std::optional<ClientEvent> parse_client_event(std::string_view text) {
  auto document = base::parse_json_strict(text);
  if (!document) return std::nullopt;
  const nlohmann::ordered_json& value = document->value();
  if (value.is_object()) {
    auto name = value.find("name");
    auto data = value.find("data");
    if (name == value.end() || data == value.end() || !name->is_string()) return std::nullopt;
    return ClientEvent{name->get<std::string>(), *data};
  }
  if (value.is_array() && value.size() == 2 && value[0].is_string()) {
    return ClientEvent{value[0].get<std::string>(), value[1]};
  }
  return std::nullopt;
}

std::string event_message_text(std::string_view name, nlohmann::ordered_json data, bool images) {
  // Frames' pictures are large; clients that did not ask for them never pay for them.
  if (!images && (name == "ocr_result" || name == "ui_frame") && data.is_object()) data.erase("image");
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["name"] = name;
  message["data"] = std::move(data);
  return localize_json_text(base::dump_json(message));
}

base::Task<HttpResponse> events_ws_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  if (!request.websocket_upgrade) co_return not_a_websocket_upgrade();
  auto query = parse_events_query(request.query);
  if (!query) co_return std::move(query.error());
  auto guard = state->ws_connections.try_acquire();
  if (!guard) co_return too_many_websockets();
  const bool images = query->value_or(false);
  co_return accept_websocket(std::move(*guard),
                             [state, images](WebSocket& socket, std::shared_ptr<WsConnectionGuard> slot) {
                               return events_ws_socket(state, socket, images, std::move(slot));
                             });
}

}  // namespace glimmerbox::engine::server

#endif  // GLIMMERBOX_ENGINE_HAS_EVENTS
