#pragma once
// The engine's health check: one verdict ("healthy" or "degraded") with the status of both
// capture pipelines, detection of stalled database writes, per-device audio activity, the
// pipelines' counters, the monitors and the database pool counts. GET /health and every
// /ws/health connection call the same check; a computed answer is reused for the rest of the
// wall-clock second in which it was computed.
//
// The check touches no table and no file: everything comes from in-memory counters and the
// pools' counts, so the desktop shell can poll it cheaply.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/server/health_records.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {

struct ServerState;

// Holds the per-second answer cache and the time the vision thresholds were last evaluated.
// One per server; thread-safe: the cache mutex is held only to look up or store, never while
// computing, so two callers missing the cache in one second both compute and the later wins.
class HealthChecker {
 public:
  using Clock = std::function<base::Timestamp()>;
  explicit HealthChecker(Clock clock = base::now_utc) : clock_(std::move(clock)) {}

  // The written answer of GET /health: the compact JSON text of a record and its local-time
  // form (none when only the local-time layer's parse can write it).
  struct AnswerTexts {
    std::string text;
    std::shared_ptr<const std::string> local_text;
  };

  // The cached answer of the current second, or a new one.
  base::Task<HealthCheckResponse> check(const ServerState& state);
  // The texts of check()'s answer, written once for each cached answer: a poller asking many
  // times a second gets the same bytes without writing them again.
  base::Task<std::shared_ptr<const AnswerTexts>> check_texts(const ServerState& state);
  // A new answer, bypassing the cache.
  base::Task<HealthCheckResponse> compute(const ServerState& state);

 private:
  // One second's answer; its texts are written by the first caller that needs them.
  struct Entry {
    explicit Entry(HealthCheckResponse r) : record(std::move(r)) {}
    const HealthCheckResponse record;
    std::mutex texts_mutex;
    std::shared_ptr<const AnswerTexts> texts;  // under texts_mutex
  };
  base::Task<std::shared_ptr<Entry>> current_entry(const ServerState& state);
  std::uint64_t now_secs() const;

  Clock clock_;
  std::mutex cache_mutex_;
  std::uint64_t cached_second_ = 0;
  std::shared_ptr<Entry> cached_;
  std::atomic<std::uint64_t> last_vision_threshold_check_secs_{0};
};

// The checker of `state` (ServerState::health).
base::Task<HealthCheckResponse> health_check(std::shared_ptr<ServerState> state);

// GET /health: 200 with the compact JSON of the answer, degraded included (503 travels in
// the body's status_code).
base::Task<HttpResponse> health_handler(std::shared_ptr<ServerState> state, HttpRequest& request);

// "2025-03-01T13:05:09Z" for a Unix second.
std::string format_unix_seconds_z(std::uint64_t seconds);

}  // namespace glimmerbox::engine::server
