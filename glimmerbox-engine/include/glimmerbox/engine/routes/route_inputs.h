#pragma once
// The path parameters of the routes of this folder: a parameter that is not a 64-bit integer
// is refused before the handler's own work starts (400, plain text "Invalid URL: ...").
// Query strings and JSON bodies are read with src/routes/route_request.h.
//
// Pure functions over one request; safe from any thread.

#include <cstdint>
#include <expected>
#include <string_view>

#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::routes {

// The path parameter `name` as a signed 64-bit integer, or the 400 plain-text refusal.
std::expected<std::int64_t, server::HttpResponse> path_i64(const server::HttpRequest& request, std::string_view name);

}  // namespace glimmerbox::engine::routes
