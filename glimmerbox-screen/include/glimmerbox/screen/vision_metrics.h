#pragma once
// Counters of the screen capture pipeline and their snapshot with rates and averages, for the
// health report and the metrics endpoint.
//
// Thread safety: one instance is shared by every monitor's capture loop through
// std::shared_ptr. Counters are atomics updated without a lock; only the ring of recent write
// latencies takes a mutex. A snapshot may be taken from any thread at any time and may mix
// values from before and after a concurrent update.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::screen {

// The JSON form (the metrics endpoint's body) has the members in this order.
struct VisionMetricsSnapshot {
  double uptime_secs = 0;
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_skipped = 0;
  std::uint64_t ocr_completed = 0;
  std::uint64_t ocr_cache_hits = 0;
  std::uint64_t ocr_cache_misses = 0;
  double avg_ocr_latency_ms = 0;
  std::uint64_t frames_video_written = 0;
  std::uint64_t frames_db_written = 0;
  std::uint64_t frames_dropped = 0;
  double avg_db_latency_ms = 0;
  double frame_drop_rate = 0;  // 1 - written / captured; negative when more were written
  double capture_fps_actual = 0;
  std::optional<double> time_to_first_frame_ms;  // null until the first write
  std::uint64_t ocr_queue_depth = 0;
  std::uint64_t video_queue_depth = 0;
  std::uint64_t pipeline_stall_count = 0;
  std::uint64_t last_db_write_ts = 0;         // Unix seconds
  std::uint64_t last_capture_attempt_ts = 0;  // Unix seconds

  static constexpr std::string_view json_name = "VisionMetricsSnapshot";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("uptime_secs", &VisionMetricsSnapshot::uptime_secs),
      base::json_field("frames_captured", &VisionMetricsSnapshot::frames_captured),
      base::json_field("frames_skipped", &VisionMetricsSnapshot::frames_skipped),
      base::json_field("ocr_completed", &VisionMetricsSnapshot::ocr_completed),
      base::json_field("ocr_cache_hits", &VisionMetricsSnapshot::ocr_cache_hits),
      base::json_field("ocr_cache_misses", &VisionMetricsSnapshot::ocr_cache_misses),
      base::json_field("avg_ocr_latency_ms", &VisionMetricsSnapshot::avg_ocr_latency_ms),
      base::json_field("frames_video_written", &VisionMetricsSnapshot::frames_video_written),
      base::json_field("frames_db_written", &VisionMetricsSnapshot::frames_db_written),
      base::json_field("frames_dropped", &VisionMetricsSnapshot::frames_dropped),
      base::json_field("avg_db_latency_ms", &VisionMetricsSnapshot::avg_db_latency_ms),
      base::json_field("frame_drop_rate", &VisionMetricsSnapshot::frame_drop_rate),
      base::json_field("capture_fps_actual", &VisionMetricsSnapshot::capture_fps_actual),
      base::json_field("time_to_first_frame_ms", &VisionMetricsSnapshot::time_to_first_frame_ms),
      base::json_field("ocr_queue_depth", &VisionMetricsSnapshot::ocr_queue_depth),
      base::json_field("video_queue_depth", &VisionMetricsSnapshot::video_queue_depth),
      base::json_field("pipeline_stall_count", &VisionMetricsSnapshot::pipeline_stall_count),
      base::json_field("last_db_write_ts", &VisionMetricsSnapshot::last_db_write_ts),
      base::json_field("last_capture_attempt_ts", &VisionMetricsSnapshot::last_capture_attempt_ts));
};

class VisionPipelineMetrics {
 public:
  static constexpr std::size_t kLatencySlots = 200;

  VisionPipelineMetrics() : start_(std::chrono::steady_clock::now()) {}
  static std::shared_ptr<VisionPipelineMetrics> create() { return std::make_shared<VisionPipelineMetrics>(); }

  // The capture loop's inline updates.
  void record_frame_captured() { frames_captured_.fetch_add(1); }
  void record_frame_skipped() { frames_skipped_.fetch_add(1); }
  void record_capture_attempt();  // last_capture_attempt_ts = now, Unix seconds
  // One stored frame and how long storing it took.
  void record_db_write(std::chrono::nanoseconds latency);

  // The rest of the counters, for the parts of the pipeline that own them.
  void record_ocr(std::chrono::nanoseconds latency);
  void record_ocr_cache(bool hit) { (hit ? ocr_cache_hits_ : ocr_cache_misses_).fetch_add(1); }
  void record_video_written() { frames_video_written_.fetch_add(1); }
  void record_frame_dropped() { frames_dropped_.fetch_add(1); }
  void record_stall() { pipeline_stall_count_.fetch_add(1); }
  void set_queue_depths(std::uint64_t ocr, std::uint64_t video) {
    ocr_queue_depth_.store(ocr);
    video_queue_depth_.store(video);
  }

  [[nodiscard]] VisionMetricsSnapshot snapshot() const;

 private:
  mutable std::mutex ring_mutex_;
  std::array<std::uint64_t, kLatencySlots> ring_{};  // microseconds
  std::size_t ring_next_ = 0;
  std::size_t ring_filled_ = 0;

  std::atomic<std::uint64_t> frames_captured_{0};
  std::atomic<std::uint64_t> frames_skipped_{0};
  std::atomic<std::uint64_t> ocr_completed_{0};
  std::atomic<std::uint64_t> ocr_cache_hits_{0};
  std::atomic<std::uint64_t> ocr_cache_misses_{0};
  std::atomic<std::uint64_t> total_ocr_latency_us_{0};
  std::atomic<std::uint64_t> frames_video_written_{0};
  std::atomic<std::uint64_t> frames_db_written_{0};
  std::atomic<std::uint64_t> frames_dropped_{0};
  std::atomic<std::uint64_t> total_write_latency_us_{0};
  std::atomic<std::uint64_t> time_to_first_frame_us_{0};
  std::atomic<std::uint64_t> ocr_queue_depth_{0};
  std::atomic<std::uint64_t> video_queue_depth_{0};
  std::atomic<std::uint64_t> pipeline_stall_count_{0};
  std::atomic<std::uint64_t> last_db_write_ts_{0};
  std::atomic<std::uint64_t> last_capture_attempt_ts_{0};
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace glimmerbox::screen
