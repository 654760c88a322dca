#include "glimmerbox/engine/monitoring/resource_monitor.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/text_position.h"
#include "monitoring/capture_api.h"

namespace glimmerbox::engine::monitoring {

namespace {

constexpr std::string_view kResourceMonitorLogTarget = "glimmerbox_engine::resource_monitor";
// The event names the HTTP client library that sends it.
constexpr std::string_view kHttpLib = "libcurl";
constexpr double kBytesPerGib = 1073741824.0;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

using Json = nlohmann::ordered_json;
using detail::json_number;

std::shared_ptr<spdlog::logger> resource_monitor_log() { return base::logger(kResourceMonitorLogTarget); }

std::string local_file_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

// Creates (or empties) the sample file and writes "[]"; problems are logged, never fatal.
void initialise_json_file(const std::filesystem::path& path) {
  if (auto written = base::replace_file(path, "[]"); !written) {
    resource_monitor_log()->error("Failed to create JSON file: {}", written.error().message);
  }
}

}  // namespace

std::string format_local_rfc3339(base::Timestamp at) {
  const std::time_t seconds = static_cast<std::time_t>(base::to_unix_seconds(at));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const long offset = local.tm_gmtoff;
  // The UTC writer already gives the date, time and fraction in the wanted form; shifted by the
  // offset it gives the local ones, and only its "+00:00" suffix is replaced.
  std::string text = base::format_rfc3339(at + std::chrono::seconds(offset));
  const long magnitude = offset < 0 ? -offset : offset;
  text.resize(text.size() - 6);
  text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return text;
}

std::vector<std::string> limit_gpu_names(std::vector<std::string> names, std::size_t max_names, std::size_t max_bytes) {
  if (names.size() > max_names) names.resize(max_names);
  for (std::string& name : names) {
    if (name.size() <= max_bytes) continue;
    std::size_t cut = max_bytes;
    // Back up over continuation bytes (10xxxxxx) so that the cut lands before a lead byte.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return names;
}

// ---- construction ---------------------------------------------------------------------------

std::shared_ptr<ResourceMonitor> ResourceMonitor::create(bool telemetry) {
  ResourceMonitorOptions options;
  options.telemetry = telemetry;
  const char* save = std::getenv("SAVE_RESOURCE_USAGE");
  if (save != nullptr && detail::is_valid_utf8(save)) {
    options.json_file = std::filesystem::path(fmt::format("resource_usage_{}.json", local_file_stamp()));
  }
  return create(std::move(options));
}

std::shared_ptr<ResourceMonitor> ResourceMonitor::create(ResourceMonitorOptions options) {
  return std::shared_ptr<ResourceMonitor>(new ResourceMonitor(std::move(options)));
}

ResourceMonitor::ResourceMonitor(ResourceMonitorOptions options)
    : options_(std::move(options)), endpoint_(options_.endpoint.value_or(analytics_endpoint())) {
  if (options_.json_file) {
    resource_monitor_log()->info("Resource usage data will be saved to file: {}", options_.json_file->string());
    initialise_json_file(*options_.json_file);
  }
  if (options_.telemetry) {
    http_ = std::make_unique<base::HttpClient>();
    resource_monitor_log()->debug("Telemetry enabled, will send performance data to PostHog");
  } else {
    resource_monitor_log()->debug("Telemetry disabled, will not send performance data to PostHog");
  }
  distinct_id_ = resolve_analytics_id();

  SystemInfo system(options_.system);
  system.refresh_processors();
  system.refresh_memory();
  if (!system.cpu_brands().empty()) {
    hardware_.cpu_brand = std::string(db::trim_white_space(system.cpu_brands().front()));
  }
  hardware_.cpu_arch = std::string(kArch);
  hardware_.gpu_names = limit_gpu_names(system.gpu_names());
  std::vector<std::string> quoted;
  for (const std::string& name : hardware_.gpu_names) quoted.push_back(fmt::format("\"{}\"", name));
  resource_monitor_log()->debug("hardware: cpu={} arch={} gpus=[{}]", hardware_.cpu_brand, hardware_.cpu_arch,
               fmt::join(quoted, ", "));
  started_ = std::chrono::steady_clock::now();
}

ResourceMonitor::~ResourceMonitor() = default;

// ---- sampling -------------------------------------------------------------------------------

void ResourceMonitor::start() {
  base::Runtime* runtime = base::Runtime::current();
  if (runtime == nullptr) {
    resource_monitor_log()->error("resource monitor not started: not called from the engine runtime");
    return;
  }
  runtime->spawn(shared_from_this()->run(), "resource monitor");
}

base::Task<void> ResourceMonitor::run() { return run_loop(shared_from_this()); }

// A parameter, not a local taken in the body: the coroutine starts later than it is created, and
// the frame must hold the monitor from creation on.
base::Task<void> ResourceMonitor::run_loop(std::shared_ptr<ResourceMonitor> self) {
  const ResourceMonitorOptions& options = self->options_;
  SystemInfo system(options.system);
  auto last_event = std::chrono::steady_clock::now();
  for (;;) {
    co_await base::sleep_for(options.sample_period);
    const ResourceMetrics metrics = co_await base::spawn_blocking([&] {
      system.refresh();
      return self->collect_metrics(system);
    });
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::max(now - last_event, std::chrono::steady_clock::duration::zero());

    std::string text = summary(metrics);
    resource_monitor_log()->debug("{}", text);
    {
      std::lock_guard lock(self->summary_mutex_);
      self->summary_ = std::move(text);
    }

    co_await base::spawn_blocking([&] { self->write_json(metrics); });
    if (elapsed >= options.analytics_period) {
      last_event = now;
      if (self->http_) co_await self->send_event(metrics);
    }
  }
}

ResourceMetrics ResourceMonitor::collect_metrics(const SystemInfo& system) const {
  ResourceMetrics m;
  m.runtime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  const auto& processes = system.processes();
  const auto self = processes.find(system.self_pid());
  if (self == processes.end()) return m;

  std::uint64_t resident = self->second.resident_bytes;
  double virtual_gb = static_cast<double>(self->second.virtual_bytes) / kBytesPerGib;
  float cpu = self->second.cpu_percent;
  for (const auto& [pid, process] : processes) {
    if (process.parent != system.self_pid()) continue;
    resident += process.resident_bytes;
    cpu += process.cpu_percent;
    virtual_gb = std::fmax(virtual_gb, static_cast<double>(process.virtual_bytes) / kBytesPerGib);
  }
  m.total_memory_gb = static_cast<double>(resident) / kBytesPerGib;
  m.system_total_memory_gb = static_cast<double>(system.total_memory_bytes()) / kBytesPerGib;
  m.memory_usage_percent = m.total_memory_gb / m.system_total_memory_gb * 100.0;
  m.total_virtual_memory_gb = virtual_gb;
  m.total_cpu_percent = cpu;
  return m;
}

std::string ResourceMonitor::summary(const ResourceMetrics& m) {
  return fmt::format("Runtime: {}s, Memory: {:.0f}% ({:.2f} GB / {:.2f} GB), Virtual: {:.2f} GB, CPU: {:.0f}%",
                     m.runtime.count(), m.memory_usage_percent, m.total_memory_gb, m.system_total_memory_gb,
                     m.total_virtual_memory_gb, m.total_cpu_percent);
}

std::string ResourceMonitor::last_summary() const {
  std::lock_guard lock(summary_mutex_);
  return summary_;
}

Json ResourceMonitor::sample_json(const ResourceMetrics& m, base::Timestamp at) const {
  Json sample = Json::object();
  sample["timestamp"] = format_local_rfc3339(at);
  sample["runtime_seconds"] = m.runtime.count();
  sample["total_memory_gb"] = json_number(m.total_memory_gb);
  sample["system_total_memory_gb"] = json_number(m.system_total_memory_gb);
  sample["memory_usage_percent"] = json_number(m.memory_usage_percent);
  sample["total_cpu_percent"] = json_number(static_cast<double>(m.total_cpu_percent));
  sample["total_virtual_memory_gb"] = json_number(m.total_virtual_memory_gb);
  return sample;
}

void ResourceMonitor::write_json(const ResourceMetrics& metrics) const {
  if (!options_.json_file) return;
  const Json sample = sample_json(metrics, base::now_utc());
  // Never created here: a file that failed to be created at the start stays absent.
  const int fd = ::open(options_.json_file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  Json samples = n < 0 ? Json() : Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Anything but an array (unreadable, not JSON, edited by hand) drops the sample silently.
  if (!samples.is_array()) return;
  samples.push_back(sample);
  if (auto written = base::replace_file(*options_.json_file, base::dump_json(samples)); !written) {
    resource_monitor_log()->error("Failed to write JSON data to file: {}", written.error().message);
  }
}

// ---- the analytics event --------------------------------------------------------------------

Json ResourceMonitor::event_properties(const ResourceMetrics& m, const OsDescription& os, std::size_t cpu_count) const {
  Json p = Json::object();
  p["distinct_id"] = distinct_id_;
  p["$lib"] = std::string(kHttpLib);
  p["total_memory_gb"] = json_number(m.total_memory_gb);
  p["system_total_memory_gb"] = json_number(m.system_total_memory_gb);
  p["memory_usage_percent"] = json_number(m.total_memory_gb / m.system_total_memory_gb * 100.0);
  p["total_cpu_percent"] = json_number(static_cast<double>(m.total_cpu_percent));
  p["runtime_seconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  p["os_name"] = os.name;
  p["os_version"] = os.version;
  p["kernel_version"] = os.kernel_version;
  p["cpu_count"] = cpu_count;
  p["cpu_brand"] = hardware_.cpu_brand;
  p["cpu_arch"] = hardware_.cpu_arch;
  p["gpu_count"] = hardware_.gpu_names.size();
  p["gpu_names"] = hardware_.gpu_names;
  p["release"] = std::string(kEngineRelease);
  return p;
}

base::Task<void> ResourceMonitor::send_event(ResourceMetrics metrics) {
  if (endpoint_.api_key.empty()) co_return;  // no project key: analytics is off
  base::Result<void> sent = co_await base::spawn_blocking([&]() -> base::Result<void> {
    SystemInfo processors(options_.system);
    processors.refresh_processors();
    const Json body = detail::capture_body(
        endpoint_.api_key, "resource_usage",
        event_properties(metrics, processors.os_description(), processors.cpu_brands().size()));
    auto logger = resource_monitor_log();
    if (logger->should_log(spdlog::level::trace)) {
      logger->trace("Sending resource usage to PostHog: {}", detail::loggable_capture_body(body));
    }
    return detail::post_capture_body(*http_, endpoint_, body, options_.send_timeout);
  });
  if (sent) co_return;
  if (sent.error().code == base::ErrorCode::kTimeout) {
    resource_monitor_log()->warn("PostHog request timed out");
  } else {
    resource_monitor_log()->error("Failed to send resource usage to PostHog: {}", sent.error().message);
  }
}

}  // namespace glimmerbox::engine::monitoring
