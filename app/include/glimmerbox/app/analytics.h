#pragma once
// The application's product analytics: "app_started" (at start-up with the settings summary,
// and when the shell is ready), "app_still_running" at once and then every 216 s (the engine's
// health and the settings summary) and "app_closed" at exit, posted to the capture API of the
// analytics service as {api_key, event, properties}.
//
// Nothing exists unless the settings' analyticsEnabled is true at start-up and the build (or
// the environment) names a project key: then no request of any kind is made. A development run
// (GLIMMERBOX_DEVELOPMENT=true) asks the attribution endpoint once and sends nothing else. The
// key is never logged. Settings, each with the build's default:
//   GLIMMERBOX_ANALYTICS_KEY              the project key (empty: no analytics)
//   GLIMMERBOX_ANALYTICS_HOST             the capture origin
//   GLIMMERBOX_ANALYTICS_ATTRIBUTION_URL  the install-attribution endpoint (empty: not asked)
//
// Thread-safety: every member may be called from any task; the attribution slot has its lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {
class HttpClient;
}

namespace glimmerbox::app {

inline constexpr std::string_view kAnalyticsLogTarget = "brindlewood::analytics";
inline constexpr std::string_view kAnalyticsLib = "glimmerbox-app";

struct AnalyticsSettings {
  std::string api_key;
  std::string capture_base_url;  // an origin without a trailing slash
  std::string attribution_url;
  bool development = false;      // GLIMMERBOX_DEVELOPMENT is "true"
  [[nodiscard]] static AnalyticsSettings from_environment();
};

struct Attribution {
  std::optional<std::string> utm_source, utm_medium, utm_campaign, utm_content, utm_term;
};

struct AnalyticsClientOptions {
  std::string api_key;
  std::string capture_base_url;
  std::string attribution_url;
  std::string distinct_id;                       // analyticsId
  std::string email;                             // the signed-in user's, or empty
  std::string engine_base_url = "http://localhost:3030";
  std::filesystem::path store_folder;            // holds store.bin
  std::filesystem::path data_dir;                // measured for the disk properties
  std::filesystem::path cache_dir;               // the disk report's cache folder
  std::string version;
  std::chrono::milliseconds heartbeat{std::chrono::seconds(216)};
  bool enabled = true;                           // false in a development run
  std::shared_ptr<base::HttpClient> http;        // null: a new client
};

class AnalyticsClient {
 public:
  explicit AnalyticsClient(AnalyticsClientOptions options);
  ~AnalyticsClient();

  // One capture request with the base properties, the disk and attribution properties and
  // `extra` (an object's members replace base ones of the same name). Off: success, nothing sent.
  // Errors: the transport's, or "PostHog API error: <code> <reason>".
  base::Task<base::Result<void>> send_analytics_event(std::string event, nlohmann::ordered_json extra);
  // The attribution (once), then "app_started" with the settings properties.
  base::Task<void> send_app_started_event();
  // At once, then every heartbeat period: "app_still_running". Runs until cancelled.
  base::Task<void> run_analytics_heartbeat();
  // The engine's /health as properties, or the transport error / "not JSON" error.
  base::Task<base::Result<nlohmann::ordered_json>> health_analytics_properties();

  [[nodiscard]] const AnalyticsClientOptions& options() const { return options_; }

 private:
  AnalyticsClientOptions options_;
  std::mutex attribution_mutex_;
  std::optional<Attribution> attribution_;  // guarded by attribution_mutex_
};

// The settings summary of store.bin in `store_folder` (its "settings" member, else the root);
// an empty object when the file is missing or not JSON.
[[nodiscard]] nlohmann::ordered_json settings_analytics_properties(const std::filesystem::path& store_folder);

// The health properties of an engine's /health answer body (already parsed).
[[nodiscard]] nlohmann::ordered_json health_properties_of(const nlohmann::ordered_json& health);

}  // namespace glimmerbox::app
