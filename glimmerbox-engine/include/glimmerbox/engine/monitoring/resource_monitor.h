#pragma once
// Watches how much memory and processor time the engine and its direct child processes use.
// Every sampling period (30 s) it takes one sample, logs a one-line summary (debug), appends the
// sample to a JSON file when SAVE_RESOURCE_USAGE was set at construction, and at most once per
// analytics period (60 s) sends a "resource_usage" event describing the sample and the machine,
// when its own telemetry flag (fixed at construction) is on and the analytics endpoint has a
// project key. The first event goes out on the second sample, about a minute after the start.
//
// Thread safety: the monitor is immutable after construction apart from its last summary,
// which is guarded; the sampling task alone owns its system snapshot and writes the file.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/monitoring/analytics.h"
#include "glimmerbox/engine/monitoring/system_info.h"

namespace glimmerbox::base {
class HttpClient;
}

namespace glimmerbox::engine::monitoring {

// One sample.
struct ResourceMetrics {
  double total_memory_gb = 0;          // resident memory of the engine plus its direct children, GiB
  double system_total_memory_gb = 0;   // physical memory of the machine, GiB
  double memory_usage_percent = 0;     // total / system * 100 (not finite when the system total is 0)
  double total_virtual_memory_gb = 0;  // the largest virtual size among the engine and its children, GiB
  float total_cpu_percent = 0;         // engine plus direct children; 100 is one logical processor
  std::chrono::seconds runtime{0};     // since the monitor was built
};

struct HardwareInfo {
  std::string cpu_brand;
  std::string cpu_arch;                // the architecture the engine was built for
  std::vector<std::string> gpu_names;  // at most 8, each at most 200 bytes
};

struct ResourceMonitorOptions {
  bool telemetry = false;
  // Where the sample file goes; empty: no file. create() sets it from SAVE_RESOURCE_USAGE.
  std::optional<std::filesystem::path> json_file;
  SystemInfoOptions system;
  std::chrono::milliseconds sample_period{std::chrono::seconds(30)};
  std::chrono::milliseconds analytics_period{std::chrono::seconds(60)};
  std::chrono::milliseconds send_timeout{std::chrono::seconds(5)};
  // Empty: analytics_endpoint() at construction.
  std::optional<AnalyticsEndpoint> endpoint;
};

class ResourceMonitor : public std::enable_shared_from_this<ResourceMonitor> {
 public:
  // The engine's monitor: a sample file "resource_usage_<local %Y%m%d_%H%M%S>.json" in the
  // working folder when SAVE_RESOURCE_USAGE is set (to anything valid), the real /proc and /sys.
  static std::shared_ptr<ResourceMonitor> create(bool telemetry);
  static std::shared_ptr<ResourceMonitor> create(ResourceMonitorOptions options);
  ~ResourceMonitor();

  // Spawns run() detached on the calling thread's runtime; returns at once. The task ends with
  // the runtime.
  void start();
  // The sampling loop: wait a period (after the previous cycle's work), sample, log, record.
  base::Task<void> run();

  // One sample from a refreshed snapshot.
  ResourceMetrics collect_metrics(const SystemInfo& system) const;
  // Appends the sample (stamped with the local time of now) to the JSON file: the file must
  // hold a JSON array, else the sample is dropped silently; nothing without a file.
  void write_json(const ResourceMetrics& metrics) const;
  // The sample object of the file: timestamp (local RFC 3339 with offset), runtime_seconds and
  // the five figures; floats that are not finite as null.
  nlohmann::ordered_json sample_json(const ResourceMetrics& metrics, base::Timestamp at) const;
  // "Runtime: {}s, Memory: {:.0}% ({:.2} GB / {:.2} GB), Virtual: {:.2} GB, CPU: {:.0}%".
  static std::string summary(const ResourceMetrics& metrics);
  // The properties of the resource_usage event.
  nlohmann::ordered_json event_properties(const ResourceMetrics& metrics, const OsDescription& os,
                                          std::size_t cpu_count) const;

  // The summary of the last sample; empty before the first.
  std::string last_summary() const;
  const std::string& distinct_id() const { return distinct_id_; }
  const HardwareInfo& hardware() const { return hardware_; }
  const std::optional<std::filesystem::path>& json_file() const { return options_.json_file; }
  bool telemetry() const { return options_.telemetry; }

 private:
  explicit ResourceMonitor(ResourceMonitorOptions options);
  static base::Task<void> run_loop(std::shared_ptr<ResourceMonitor> self);
  // Posts one resource_usage event, giving up after send_timeout.
  base::Task<void> send_event(ResourceMetrics metrics);

  ResourceMonitorOptions options_;
  AnalyticsEndpoint endpoint_;
  std::unique_ptr<base::HttpClient> http_;  // only with telemetry on
  std::string distinct_id_;
  HardwareInfo hardware_;
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex summary_mutex_;
  std::string summary_;  // guarded by summary_mutex_
};

// Local time in RFC 3339 with the local offset: "2025-03-01T14:05:09.123+01:00"; a fraction of 3,
// 6 or 9 digits only when not zero; the offset always as +HH:MM or -HH:MM, never Z.
std::string format_local_rfc3339(base::Timestamp at);

// At most `max_names` names, each cut to its longest prefix of at most max_bytes bytes that ends
// on a UTF-8 character boundary.
std::vector<std::string> limit_gpu_names(std::vector<std::string> names, std::size_t max_names = 8,
                                         std::size_t max_bytes = 200);

}  // namespace glimmerbox::engine::monitoring
