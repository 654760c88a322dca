#pragma once
// /ws/events: relays every event of the bus to the client as a text message {"data","name"}
// (localised, members sorted), sends a ping after each second without an event, and publishes
// the events the client sends, limited to the names clients are expected to publish.
// "ocr_result" and "ui_frame" events lose their "image" member unless the client connected
// with images=true. Built only when the event bus component is part of the build.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/websocket.h"

namespace glimmerbox::engine::server {

struct ServerState;

// The query of /ws/events: images, exactly "true" or "false", at most once; other keys
// ignored. The refusal is the complete 400 answer.
std::expected<std::optional<bool>, HttpResponse> parse_events_query(std::string_view query);

// Names a client may publish: the desktop shell's calendar events and the meeting markers.
bool is_client_publishable_event(std::string_view name);

// A client's text as an event {name, data} (or the array form [name, data]); none otherwise.
struct ClientEvent {
  std::string name;
  nlohmann::ordered_json data;
};
std::optional<ClientEvent> parse_client_event(std::string_view text);

// The text a client receives for one event.
std::string event_message_text(std::string_view name, nlohmann::ordered_json data, bool images);

base::Task<HttpResponse> events_ws_handler(std::shared_ptr<ServerState> state, HttpRequest& request);

}  // namespace glimmerbox::engine::server
