#include "glimmerbox/app/analytics.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/disk_usage.h"
#include "glimmerbox/app/service_endpoints.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/interval.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/text.h"

// Set for this unit by app/CMakeLists.txt from the cache variables of the same names.
#ifndef GLIMMERBOX_DEFAULT_ANALYTICS_KEY
#define GLIMMERBOX_DEFAULT_ANALYTICS_KEY ""
#endif
#ifndef GLIMMERBOX_DEFAULT_ANALYTICS_HOST
#define GLIMMERBOX_DEFAULT_ANALYTICS_HOST "https://eu.i.posthog.com"
#endif
#ifndef GLIMMERBOX_DEFAULT_ANALYTICS_ATTRIBUTION_URL
#define GLIMMERBOX_DEFAULT_ANALYTICS_ATTRIBUTION_URL ""
#endif

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

auto analytics_log() { return base::logger(kAnalyticsLogTarget); }

// Every request has a limit (the capture API's answer is not awaited for ever either).
constexpr std::chrono::milliseconds kCaptureTimeout{30'000};
constexpr std::chrono::milliseconds kHealthTimeout{10'000};
constexpr std::chrono::milliseconds kAttributionTimeout{5'000};

std::string status_text(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {400, "Bad Request"},           {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},             {405, "Method Not Allowed"},    {413, "Payload Too Large"},
      {429, "Too Many Requests"},     {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"},   {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", code, reason);
  }
  return std::to_string(status);
}

// The machine as every event describes it.
struct SystemProbe {
  std::string os_name, os_version, kernel_version, host_name;
  unsigned cpu_count = 0;
  std::uint64_t total_memory = 0;
};

SystemProbe probe_system() {
  SystemProbe probe;
  std::ifstream release("/etc/os-release");
  std::stringstream text;
  text << release.rdbuf();
  probe.os_name = os_release_value(text.str(), "NAME");
  probe.os_version = os_release_value(text.str(), "VERSION_ID");
  if (utsname names{}; ::uname(&names) == 0) probe.kernel_version = names.release;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) probe.host_name = host;
  probe.cpu_count = std::thread::hardware_concurrency();
  if (struct sysinfo info{}; ::sysinfo(&info) == 0) {
    probe.total_memory = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  }
  return probe;
}

bool bool_of(const Json& settings, const char* key, bool fallback) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
std::string text_of(const Json& settings, const char* key, const char* fallback) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}
double number_of(const Json& settings, const char* key, double fallback) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_number() ? it->get<double>() : fallback;
}
std::size_t count_of(const Json& settings, const char* key) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_array() ? it->size() : 0;
}

Json counter(const Json& group, const char* key) {
  if (!group.is_object()) return nullptr;
  const auto it = group.find(key);
  // A parsed non-negative integer is unsigned; one built in code may be signed.
  if (it == group.end() || !it->is_number_integer()) return nullptr;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return nullptr;
  return Json(it->get<std::uint64_t>());
}
Json measure(const Json& group, const char* key) {
  if (!group.is_object()) return nullptr;
  const auto it = group.find(key);
  return it != group.end() && it->is_number() ? Json(it->get<double>()) : Json(nullptr);
}

Json failure_properties(const std::string& error) {
  return Json{{"is_healthy", false},
              {"frame_status", "error"},
              {"audio_status", "error"},
              {"ui_status", "error"},
              {"error", error}};
}

}  // namespace

AnalyticsSettings AnalyticsSettings::from_environment() {
  AnalyticsSettings settings;
  settings.api_key = service_setting("GLIMMERBOX_ANALYTICS_KEY", GLIMMERBOX_DEFAULT_ANALYTICS_KEY);
  settings.capture_base_url = service_setting("GLIMMERBOX_ANALYTICS_HOST", GLIMMERBOX_DEFAULT_ANALYTICS_HOST);
  settings.attribution_url =
      service_setting("GLIMMERBOX_ANALYTICS_ATTRIBUTION_URL", GLIMMERBOX_DEFAULT_ANALYTICS_ATTRIBUTION_URL);
  settings.development = service_setting("GLIMMERBOX_DEVELOPMENT", "") == "true";
  return settings;
}

Json settings_analytics_properties(const std::filesystem::path& store_folder) {
  std::ifstream in(store_folder / "store.bin", std::ios::binary);
  if (!in) return Json::object();
  std::stringstream text;
  text << in.rdbuf();
  const Json root = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return Json::object();
  const Json* found = &root;
  if (root.is_object()) {
    if (const auto it = root.find("settings"); it != root.end()) found = &*it;
  }
  const Json settings = found->is_object() ? *found : Json::object();
  return Json{
      {"setting_disable_vision", bool_of(settings, "disableVision", false)},
      {"setting_disable_ocr", bool_of(settings, "disableOcr", false)},
      {"setting_fps", number_of(settings, "fps", 0.5)},
      {"setting_adaptive_fps", bool_of(settings, "adaptiveFps", false)},
      {"setting_ocr_engine", text_of(settings, "ocrEngine", "unknown")},
      {"setting_use_all_monitors", bool_of(settings, "useAllMonitors", true)},
      {"setting_monitor_count", count_of(settings, "monitorIds")},
      {"setting_video_quality", text_of(settings, "videoQuality", "balanced")},
      {"setting_enable_input_capture", bool_of(settings, "enableInputCapture", false)},
      {"setting_enable_accessibility", bool_of(settings, "enableAccessibility", true)},
      {"setting_disable_audio", bool_of(settings, "disableAudio", false)},
      {"setting_audio_device_count", count_of(settings, "audioDevices")},
      {"setting_audio_transcription_engine", text_of(settings, "audioTranscriptionEngine", "unknown")},
      {"setting_audio_chunk_duration", number_of(settings, "audioChunkDuration", 30)},
      {"setting_use_system_default_audio", bool_of(settings, "useSystemDefaultAudio", true)},
      {"setting_ignored_windows_count", count_of(settings, "ignoredWindows")},
      {"setting_included_windows_count", count_of(settings, "includedWindows")},
      {"setting_ignored_urls_count", count_of(settings, "ignoredUrls")},
      {"setting_use_pii_removal", bool_of(settings, "usePiiRemoval", true)},
      {"setting_auto_update", bool_of(settings, "autoUpdate", true)},
      {"setting_languages_count", count_of(settings, "languages")},
  };
}

Json health_properties_of(const Json& health) {
  const Json empty = Json::object();
  const bool object = health.is_object();
  const auto status = [&](const char* key) {
    if (!object) return std::string("unknown");
    const auto it = health.find(key);
    return it != health.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
  };
  const auto group = [&](const char* key) -> const Json& {
    if (!object) return empty;
    const auto it = health.find(key);
    return it != health.end() ? *it : empty;
  };
  const std::string frame = status("frame_status");
  const std::string audio = status("audio_status");
  const std::string ui = status("ui_status");
  const auto fine = [](const std::string& s) { return s == "ok" || s == "disabled"; };
  const Json& pipeline = group("pipeline");
  const Json& sound = group("audio_pipeline");
  const Json& ax = group("accessibility");
  Json devices = nullptr;
  if (sound.is_object()) {
    if (const auto it = sound.find("audio_devices"); it != sound.end() && it->is_array()) {
      devices = Json::array();
      for (const Json& device : *it) {
        if (device.is_string()) devices.push_back(device);
      }
    }
  }
  return Json{
      {"is_healthy", fine(frame) && fine(audio) && fine(ui)},
      {"frame_status", frame},
      {"audio_status", audio},
      {"ui_status", ui},
      {"pipeline_uptime_secs", measure(pipeline, "uptime_secs")},
      {"pipeline_frames_captured", counter(pipeline, "frames_captured")},
      {"pipeline_frames_dropped", counter(pipeline, "frames_dropped")},
      {"pipeline_frame_drop_rate", measure(pipeline, "frame_drop_rate")},
      {"pipeline_capture_fps", measure(pipeline, "capture_fps_actual")},
      {"pipeline_avg_ocr_latency_ms", measure(pipeline, "avg_ocr_latency_ms")},
      {"pipeline_avg_db_latency_ms", measure(pipeline, "avg_db_latency_ms")},
      {"pipeline_stall_count", counter(pipeline, "pipeline_stall_count")},
      {"pipeline_ocr_cache_hit_rate", measure(pipeline, "ocr_cache_hit_rate")},
      {"audio_chunks_sent", counter(sound, "chunks_sent")},
      {"audio_chunks_received", counter(sound, "chunks_received")},
      {"audio_process_errors", counter(sound, "process_errors")},
      {"audio_vad_passed", counter(sound, "vad_passed")},
      {"audio_vad_rejected", counter(sound, "vad_rejected")},
      {"audio_vad_passthrough_rate", measure(sound, "vad_passthrough_rate")},
      {"audio_transcriptions_completed", counter(sound, "transcriptions_completed")},
      {"audio_transcription_errors", counter(sound, "transcription_errors")},
      {"audio_total_words", counter(sound, "total_words")},
      {"audio_words_per_minute", measure(sound, "words_per_minute")},
      {"audio_level_rms", measure(sound, "audio_level_rms")},
      {"audio_segments_deferred", counter(sound, "segments_deferred")},
      {"audio_devices", devices},
      {"ax_walks_total", counter(ax, "walks_total")},
      {"ax_walks_stored", counter(ax, "walks_stored")},
      {"ax_walks_deduped", counter(ax, "walks_deduped")},
      {"ax_walks_truncated", counter(ax, "walks_truncated")},
      {"ax_truncation_rate", measure(ax, "truncation_rate")},
      {"ax_truncated_timeout", counter(ax, "walks_truncated_timeout")},
      {"ax_truncated_max_nodes", counter(ax, "walks_truncated_max_nodes")},
      {"ax_avg_walk_duration_ms", counter(ax, "avg_walk_duration_ms")},
      {"ax_avg_nodes_per_walk", counter(ax, "avg_nodes_per_walk")},
      {"ax_max_depth_reached", counter(ax, "max_depth_reached")},
  };
}

AnalyticsClient::AnalyticsClient(AnalyticsClientOptions options) : options_(std::move(options)) {
  if (!options_.http) options_.http = std::make_shared<base::HttpClient>();
}

AnalyticsClient::~AnalyticsClient() = default;

base::Task<base::Result<void>> AnalyticsClient::send_analytics_event(std::string event, Json extra) {
  if (!options_.enabled) co_return base::Result<void>();
  std::optional<Attribution> attribution;
  {
    std::lock_guard lock(attribution_mutex_);
    attribution = attribution_;
  }
  auto sent = base::spawn_blocking([this, event = std::move(event), extra = std::move(extra),
                                    attribution]() -> base::Result<void> {
    const SystemProbe probe = probe_system();
    Json properties{
        {"distinct_id", options_.distinct_id},
        {"$lib", std::string(kAnalyticsLib)},
        {"$email", options_.email},
        {"os_name", probe.os_name},
        {"os_version", probe.os_version},
        {"kernel_version", probe.kernel_version},
        {"host_name", probe.host_name},
        {"cpu_count", probe.cpu_count},
        {"total_memory", probe.total_memory},
        {"app_version", options_.version},
        {"release", "brindlewood@" + options_.version},
        {"$set", Json{{"app_version", options_.version}, {"os_name", probe.os_name}, {"os_version", probe.os_version}}},
        {"$set_once", Json::object()},
    };
    if (base::Result<DiskUsage> disk = calculate_disk_usage(options_.data_dir, false, options_.cache_dir); disk) {
      properties["disk_total_data_size"] = disk->total_data_size;
      properties["disk_total_cache_size"] = disk->total_cache_size;
      properties["disk_available_space"] = disk->available_space;
      properties["disk_media_videos_size"] = disk->media.videos_size;
      properties["disk_media_audios_size"] = disk->media.audios_size;
    } else {
      analytics_log()->warn("failed to get disk usage: {}", disk.error().message);
    }
    if (attribution) {
      const std::pair<const char*, const std::optional<std::string>*> fields[] = {
          {"utm_source", &attribution->utm_source},   {"utm_medium", &attribution->utm_medium},
          {"utm_campaign", &attribution->utm_campaign}, {"utm_content", &attribution->utm_content},
          {"utm_term", &attribution->utm_term}};
      for (const auto& [name, value] : fields) {
        if (*value) properties["$set_once"][name] = **value;
      }
      for (const auto& [name, value] : std::span(fields).first(3)) {
        if (*value) properties[name] = **value;
      }
    }
    if (extra.is_object()) {
      for (const auto& [name, value] : extra.items()) properties[name] = value;
    }
    const Json body{{"api_key", options_.api_key}, {"event", event}, {"properties", std::move(properties)}};
    base::HttpRequest request;
    request.method = "POST";
    request.url = options_.capture_base_url + "/capture/";
    request.body = base::JsonBody{base::dump_json(body)};
    request.timeout = kCaptureTimeout;
    request.max_response_bytes = 64 * 1024;
    base::Result<base::HttpResponse> response = options_.http->send(request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299) {
      return base::fail(base::ErrorCode::kUnavailable, "PostHog API error: " + status_text(response->status));
    }
    return {};
  });
  co_return co_await std::move(sent);
}

base::Task<void> AnalyticsClient::send_app_started_event() {
  bool known = false;
  {
    std::lock_guard lock(attribution_mutex_);
    known = attribution_.has_value();
  }
  if (!known && !options_.attribution_url.empty()) {
    auto fetched = base::spawn_blocking([this]() -> base::Result<base::HttpResponse> {
      base::HttpRequest request;
      request.url = options_.attribution_url;
      request.timeout = kAttributionTimeout;
      request.connect_timeout = kAttributionTimeout;
      request.max_response_bytes = 64 * 1024;
      return options_.http->send(request);
    });
    base::Result<base::HttpResponse> response = co_await std::move(fetched);
    if (!response) {
      analytics_log()->warn("failed to fetch attribution (non-fatal): {}", response.error().message);
    } else {
      const Json json = Json::parse(response->body, nullptr, /*allow_exceptions=*/false);
      if (json.is_object() && json.value("found", Json()).is_boolean() && json["found"].get<bool>()) {
        Attribution found;
        const auto take = [&json](const char* name) -> std::optional<std::string> {
          const auto it = json.find(name);
          return it != json.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
        };
        found.utm_source = take("utm_source");
        found.utm_medium = take("utm_medium");
        found.utm_campaign = take("utm_campaign");
        found.utm_content = take("utm_content");
        found.utm_term = take("utm_term");
        if (found.utm_source || found.utm_medium || found.utm_campaign || found.utm_content || found.utm_term) {
          analytics_log()->info("attribution found: source={} medium={} campaign={} content={} term={}",
                                found.utm_source.value_or("-"), found.utm_medium.value_or("-"),
                                found.utm_campaign.value_or("-"), found.utm_content.value_or("-"),
                                found.utm_term.value_or("-"));
          std::lock_guard lock(attribution_mutex_);
          attribution_ = std::move(found);
        }
      }
    }
  }
  auto sent = send_analytics_event("app_started", settings_analytics_properties(options_.store_folder));
  if (base::Result<void> result = co_await std::move(sent); !result) {
    analytics_log()->error("Failed to send initial PostHog event: {}", result.error().message);
  }
}

base::Task<base::Result<Json>> AnalyticsClient::health_analytics_properties() {
  auto asked = base::spawn_blocking([this]() -> base::Result<base::HttpResponse> {
    base::HttpRequest request;
    request.url = options_.engine_base_url + "/health";
    request.timeout = kHealthTimeout;
    request.max_response_bytes = 4 << 20;
    return options_.http->send(request);
  });
  base::Result<base::HttpResponse> response = co_await std::move(asked);
  if (!response) co_return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    co_return failure_properties("Health check failed with status: " + status_text(response->status));
  }
  const Json health = Json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (health.is_discarded()) co_return base::fail(base::ErrorCode::kInvalidInput, "the health answer is not JSON");
  co_return health_properties_of(health);
}

base::Task<void> AnalyticsClient::run_analytics_heartbeat() {
  base::Interval interval(options_.heartbeat);
  for (;;) {
    auto tick = interval.tick();
    co_await std::move(tick);
    if (!options_.enabled) continue;
    auto checked = health_analytics_properties();
    base::Result<Json> health = co_await std::move(checked);
    Json properties;
    if (health) {
      properties = std::move(*health);
    } else {
      analytics_log()->error("failed to check recording health: {}", health.error().message);
      properties = failure_properties(health.error().message);
    }
    const Json settings = settings_analytics_properties(options_.store_folder);
    for (const auto& [name, value] : settings.items()) properties[name] = value;
    auto sent = send_analytics_event("app_still_running", std::move(properties));
    if (base::Result<void> result = co_await std::move(sent); !result) {
      analytics_log()->error("failed to send periodic posthog event: {}", result.error().message);
    }
  }
}

}  // namespace glimmerbox::app
