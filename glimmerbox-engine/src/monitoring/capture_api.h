#pragma once
// The capture API of the analytics service as both senders of the engine speak it: the engine
// analytics client and the resource monitor post the same body to the same URL.

#include <chrono>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/monitoring/analytics.h"

namespace glimmerbox::engine::monitoring::detail {

// {"api_key": ..., "event": ..., "properties": ...}, exactly these three members.
nlohmann::ordered_json capture_body(std::string_view api_key, std::string_view event,
                                    nlohmann::ordered_json properties);

// The body as JSON text without its api_key member, for trace logs: the key never reaches a log.
std::string loggable_capture_body(const nlohmann::ordered_json& body);

// Posts body to "{base_url}/capture/" and discards the answer, whatever its status. Blocking:
// call it from the blocking pool. Fails only when no answer came (transport error, time-out).
[[nodiscard]] base::Result<void> post_capture_body(base::HttpClient& client, const AnalyticsEndpoint& endpoint,
                                                   const nlohmann::ordered_json& body,
                                                   std::chrono::milliseconds timeout);

// Whether text is valid UTF-8 (environment values are taken only when they are).
bool is_valid_utf8(std::string_view text);

// A finite double as a JSON number, NaN and the infinities as null.
nlohmann::ordered_json json_number(double value);

}  // namespace glimmerbox::engine::monitoring::detail
