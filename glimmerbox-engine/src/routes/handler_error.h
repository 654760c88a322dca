#pragma once
// The failure most route bodies give: a status with the JSON object {"error": message}.
// Pure; safe from any thread.

#include <string>
#include <utility>

#include "glimmerbox/engine/api/response.h"

namespace glimmerbox::engine::routes {

inline api::HandlerError error_object(unsigned status, std::string message) {
  return api::HandlerError{status, nlohmann::ordered_json{{"error", std::move(message)}}};
}

}  // namespace glimmerbox::engine::routes
