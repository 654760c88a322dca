#pragma once
// The engine's own product analytics: a process-wide switch, one client with the engine's
// analytics identity, and a fire-and-forget sender of named events to the capture API of the
// analytics service.
//
// Sending never blocks or fails its caller: each event travels in its own detached task with a
// 5-second limit, failures are only logged (debug), nothing is retried, queued or batched.
// Analytics stays off until configure_analytics switches it on, and stays off whatever the
// switch says while the endpoint has no project key: no key is built in.
//
// Thread safety: every function may be called from any thread or task.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::monitoring {

// Added to the properties of every event.
inline constexpr std::string_view kAnalyticsLib = "glimmerbox-engine";
inline constexpr std::string_view kEngineRelease = "0.3.185";
// Read for the analytics identity; set by configure_analytics.
inline constexpr const char* kAnalyticsIdVariable = "GLIMMERBOX_ANALYTICS_ID";

// Where events go: the capture API at "{base_url}/capture/". Both are settings of the engine.
struct AnalyticsEndpoint {
  std::string base_url = "https://us.i.posthog.com";  // an origin, no trailing slash
  std::string api_key;                                // the project key; empty turns analytics off

  // The build's defaults (GLIMMERBOX_ENGINE_ANALYTICS_KEY and _HOST), each replaced by the
  // environment variable of the same name when that is set.
  [[nodiscard]] static AnalyticsEndpoint from_environment();
};

// Called once by each engine start, before anything can send: sets GLIMMERBOX_ANALYTICS_ID to
// analytics_id when that is not empty, stores the switch and the endpoint, and creates the
// client (and so fixes its identity) if this is the first use in the process.
void configure_analytics(bool enabled, std::string_view analytics_id, AnalyticsEndpoint endpoint = {});

// The switch as configure_analytics left it (false before).
bool analytics_enabled();
// The endpoint as configure_analytics left it.
AnalyticsEndpoint analytics_endpoint();

// The identity sent with every event: GLIMMERBOX_ANALYTICS_ID as it was at the first use of
// the client in this process (taken unchanged when it is valid UTF-8), else a random UUID v4.
// Fixed for the life of the process.
const std::string& analytics_distinct_id();

// GLIMMERBOX_ANALYTICS_ID now, when set and valid UTF-8; else a new random UUID v4 in its
// 36-character lower-case form. Each call with the variable unset gives a new identity.
std::string resolve_analytics_id();

// Fire and forget: with analytics on, spawns a task on the calling thread's runtime that runs
// send_engine_analytics_event; otherwise (or outside a runtime) the event is dropped. Returns at
// once.
void capture_analytics_event(std::string event, nlohmann::ordered_json properties);

// One event, sent now (the body of the task above): nothing when analytics was switched off in
// the meantime; otherwise properties that are an object get distinct_id, $lib and release
// (replacing the caller's), and the body {api_key, event, properties} is posted with a 5 s limit
// on the blocking pool. The answer is discarded unread; a failure is one debug line.
base::Task<void> send_engine_analytics_event(std::string event, nlohmann::ordered_json properties);

// The pipe manager's run hook: a finished pipe run captured as "pipe_scheduled_run" with the
// properties {"pipe", "success", "duration_secs" (null unless finite)} and "error_type" only
// when the run has one. Keeps no state and returns at once.
void pipe_run_analytics_callback(const std::string& pipe, bool success, double duration_secs,
                                 const std::optional<std::string>& error_type);

}  // namespace glimmerbox::engine::monitoring
