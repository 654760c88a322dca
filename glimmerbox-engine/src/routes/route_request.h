#pragma once
// Reading a route's request record from an HttpRequest, with the standard refusal as the
// answer when it cannot be read: the JSON body reader's 415/413/400/422 and the query-string
// reader's 400 "Failed to deserialize query string: ...", both as plain text. Shared by the
// route groups of this folder so every handler refuses bad input the same way.
//
// Pure functions over values; safe from any thread.

#include <expected>
#include <utility>

#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/api/query_string.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::routes {

template <class T>
std::expected<T, server::HttpResponse> read_json_request(const server::HttpRequest& request) {
  auto decoded = api::decode_json_body<T>(request.headers.get("content-type"), request.body);
  if (!decoded) return std::unexpected(api::rejection_answer(decoded.error()));
  return std::move(*decoded);
}

template <class T>
std::expected<T, server::HttpResponse> read_query_request(const server::HttpRequest& request) {
  base::Result<T> decoded = api::decode_query<T>(request.query);
  if (!decoded) {
    return std::unexpected(api::rejection_answer(api::Rejection{400, api::query_rejection_text(decoded.error())}));
  }
  return std::move(*decoded);
}

// The answer for a request that needs the database while the engine has none (it starts
// without one while the vault is locked): 500 with {"error": ...}, in the routes' error shape.
inline server::HttpResponse no_database_answer() { return api::error_answer(500, "database is not available"); }

}  // namespace glimmerbox::engine::routes
