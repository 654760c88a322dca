#pragma once
// The WebSocket channels of the engine:
//   /ws/health   the health answer every 5 s (first at once), localised
//   /ws/metrics  a small counter record every 500 ms (first at once), not localised
//   /ws/events   the event bus relayed to the client, and client events published on it
// Each takes a slot of the server's WsConnectionLimiter before the upgrade (503 without one)
// and keeps it until its connection task ends. Whatever the client sends on /ws/health and
// /ws/metrics is read and discarded. Log target glimmerbox_engine::routes::websocket.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/websocket.h"

namespace glimmerbox::engine::server {

struct ServerState;

// The /ws/metrics message: {"audio":{...,"device_levels":{...}},"vision":{...}}, members of
// every object in ascending order.
std::string metrics_message(const ServerState& state);

base::Task<HttpResponse> health_ws_handler(std::shared_ptr<ServerState> state, HttpRequest& request);
base::Task<HttpResponse> metrics_ws_handler(std::shared_ptr<ServerState> state, HttpRequest& request);

// Connection tasks, for tests with a fake socket.
base::Task<void> health_ws_socket(std::shared_ptr<ServerState> state, WebSocket& socket,
                                  std::shared_ptr<WsConnectionGuard> guard);
base::Task<void> metrics_ws_socket(std::shared_ptr<ServerState> state, WebSocket& socket,
                                   std::shared_ptr<WsConnectionGuard> guard);

}  // namespace glimmerbox::engine::server
