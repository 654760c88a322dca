#include "glimmerbox/engine/monitoring/analytics.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process_env.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/uuid.h"
#include "monitoring/capture_api.h"

// Set for this unit by glimmerbox-engine/cmake/monitoring.cmake.
#ifndef GLIMMERBOX_DEFAULT_ENGINE_ANALYTICS_KEY
#define GLIMMERBOX_DEFAULT_ENGINE_ANALYTICS_KEY ""
#endif
#ifndef GLIMMERBOX_DEFAULT_ENGINE_ANALYTICS_HOST
#define GLIMMERBOX_DEFAULT_ENGINE_ANALYTICS_HOST "https://us.i.posthog.com"
#endif

namespace glimmerbox::engine::monitoring {

namespace {

constexpr std::string_view kAnalyticsLogTarget = "glimmerbox_engine::analytics";
constexpr std::chrono::milliseconds kSendTimeout{5000};

using Json = nlohmann::ordered_json;

// Read without locking on every capture; written only by configure_analytics.
std::atomic<bool> g_enabled{false};

std::mutex g_endpoint_mutex;
AnalyticsEndpoint g_endpoint;  // guarded by g_endpoint_mutex

// Created once, on first use, and never replaced.
struct AnalyticsClient {
  std::string distinct_id;
  base::HttpClient http;
};

AnalyticsClient& client() {
  static AnalyticsClient* const instance = [] {
    auto* created = new AnalyticsClient{resolve_analytics_id(), {}};
    base::logger(kAnalyticsLogTarget)->debug("Analytics initialized with distinct_id: {}", created->distinct_id);
    return created;
  }();
  return *instance;
}

// Analytics is on only with the switch on and a project key to send under.
bool sending_allowed() { return g_enabled.load() && !analytics_endpoint().api_key.empty(); }

}  // namespace

// ---- capture API ----------------------------------------------------------------------------

Json detail::capture_body(std::string_view api_key, std::string_view event, Json properties) {
  Json body = Json::object();
  body["api_key"] = std::string(api_key);
  body["event"] = std::string(event);
  body["properties"] = std::move(properties);
  return body;
}

std::string detail::loggable_capture_body(const Json& body) {
  Json copy = body;
  if (copy.is_object()) copy.erase("api_key");
  return base::dump_json(copy);
}

base::Result<void> detail::post_capture_body(base::HttpClient& http, const AnalyticsEndpoint& endpoint,
                                             const Json& body, std::chrono::milliseconds timeout) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/capture/", endpoint.base_url);
  request.body = base::JsonBody{base::dump_json(body)};
  request.timeout = timeout;
  request.connect_timeout = timeout;
  // The service's answer says nothing we act on; keep it small and never read it.
  request.max_response_bytes = 64 * 1024;
  base::Result<base::HttpResponse> response = http.send(request);
  if (!response) return base::fail(std::move(response.error()));
  return {};
}

bool detail::is_valid_utf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

Json detail::json_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

AnalyticsEndpoint AnalyticsEndpoint::from_environment() {
  const auto setting = [](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : fallback);
  };
  AnalyticsEndpoint endpoint;
  endpoint.api_key = setting("GLIMMERBOX_ENGINE_ANALYTICS_KEY", GLIMMERBOX_DEFAULT_ENGINE_ANALYTICS_KEY);
  endpoint.base_url = setting("GLIMMERBOX_ENGINE_ANALYTICS_HOST", GLIMMERBOX_DEFAULT_ENGINE_ANALYTICS_HOST);
  return endpoint;
}

// ---- the client -----------------------------------------------------------------------------

void configure_analytics(bool enabled, std::string_view analytics_id, AnalyticsEndpoint endpoint) {
  if (!analytics_id.empty()) base::set_process_env(kAnalyticsIdVariable, std::string(analytics_id));
  {
    std::lock_guard lock(g_endpoint_mutex);
    g_endpoint = std::move(endpoint);
  }
  g_enabled.store(enabled);
  (void)client();
  base::logger(kAnalyticsLogTarget)->debug("Analytics initialized, telemetry_enabled: {}", enabled);
}

bool analytics_enabled() { return g_enabled.load(); }

AnalyticsEndpoint analytics_endpoint() {
  std::lock_guard lock(g_endpoint_mutex);
  return g_endpoint;
}

const std::string& analytics_distinct_id() { return client().distinct_id; }

std::string resolve_analytics_id() {
  const std::optional<std::string> value = base::process_env(kAnalyticsIdVariable);
  if (value && detail::is_valid_utf8(*value)) return *value;
  return base::random_uuid_v4();
}

void capture_analytics_event(std::string event, Json properties) {
  if (!sending_allowed()) return;
  base::Runtime* runtime = base::Runtime::current();
  if (runtime == nullptr) {
    base::logger(kAnalyticsLogTarget)->debug("analytics event {} dropped: not called from the engine runtime", event);
    return;
  }
  runtime->spawn(send_engine_analytics_event(std::move(event), std::move(properties)), "analytics event");
}

void pipe_run_analytics_callback(const std::string& pipe, bool success, double duration_secs,
                                 const std::optional<std::string>& error_type) {
  Json properties;
  properties["pipe"] = pipe;
  properties["success"] = success;
  properties["duration_secs"] = std::isfinite(duration_secs) ? Json(duration_secs) : Json(nullptr);
  if (error_type) properties["error_type"] = *error_type;
  capture_analytics_event("pipe_scheduled_run", std::move(properties));
}

base::Task<void> send_engine_analytics_event(std::string event, Json properties) {
  // The switch may have been turned off since the event was captured.
  if (!sending_allowed()) co_return;
  AnalyticsClient& analytics = client();
  if (properties.is_object()) {
    properties["distinct_id"] = analytics.distinct_id;
    properties["$lib"] = std::string(kAnalyticsLib);
    properties["release"] = std::string(kEngineRelease);
  }
  const AnalyticsEndpoint endpoint = analytics_endpoint();
  const Json body = detail::capture_body(endpoint.api_key, event, std::move(properties));
  auto log = base::logger(kAnalyticsLogTarget);
  if (log->should_log(spdlog::level::trace)) {
    log->trace("Capturing event: {} {}", event, detail::loggable_capture_body(body));
  }
  base::Result<void> sent = co_await base::spawn_blocking(
      [&] { return detail::post_capture_body(analytics.http, endpoint, body, kSendTimeout); });
  if (!sent) log->debug("failed to send analytics event: {}", sent.error().message);
}

}  // namespace glimmerbox::engine::monitoring
