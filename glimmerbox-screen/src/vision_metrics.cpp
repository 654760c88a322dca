#include "glimmerbox/screen/vision_metrics.h"

#include "glimmerbox/screen/capture_signals.h"

namespace glimmerbox::screen {
namespace {

std::uint64_t micros(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1000);
}

}  // namespace

void VisionPipelineMetrics::record_capture_attempt() { last_capture_attempt_ts_.store(now_unix_ms() / 1000); }

void VisionPipelineMetrics::record_db_write(std::chrono::nanoseconds latency) {
  const bool first = frames_db_written_.fetch_add(1) == 0;
  const std::uint64_t us = micros(latency);
  total_write_latency_us_.fetch_add(us);
  {
    std::lock_guard lock(ring_mutex_);
    ring_[ring_next_] = us;
    ring_next_ = (ring_next_ + 1) % kLatencySlots;
    if (ring_filled_ < kLatencySlots) ++ring_filled_;
  }
  last_db_write_ts_.store(now_unix_ms() / 1000);
  if (first) {
    std::uint64_t expected = 0;
    const auto since_start = micros(std::chrono::steady_clock::now() - start_);
    // At least 1 µs, so that a write in the same microsecond as the start still counts as set.
    time_to_first_frame_us_.compare_exchange_strong(expected, std::max<std::uint64_t>(since_start, 1));
  }
}

void VisionPipelineMetrics::record_ocr(std::chrono::nanoseconds latency) {
  ocr_completed_.fetch_add(1);
  total_ocr_latency_us_.fetch_add(micros(latency));
}

VisionMetricsSnapshot VisionPipelineMetrics::snapshot() const {
  VisionMetricsSnapshot s;
  s.uptime_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  s.frames_captured = frames_captured_.load();
  s.frames_skipped = frames_skipped_.load();
  s.ocr_completed = ocr_completed_.load();
  s.ocr_cache_hits = ocr_cache_hits_.load();
  s.ocr_cache_misses = ocr_cache_misses_.load();
  s.avg_ocr_latency_ms =
      s.ocr_completed == 0 ? 0 : static_cast<double>(total_ocr_latency_us_.load()) / s.ocr_completed / 1000.0;
  s.frames_video_written = frames_video_written_.load();
  s.frames_db_written = frames_db_written_.load();
  s.frames_dropped = frames_dropped_.load();
  double average = 0;
  {
    std::lock_guard lock(ring_mutex_);
    const std::size_t n = std::min(ring_filled_, kLatencySlots);
    if (n > 0) {
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < n; ++i) sum += ring_[i];
      average = static_cast<double>(sum) / static_cast<double>(n) / 1000.0;
    }
  }
  if (!(average > 0)) {
    average = s.frames_db_written == 0
                  ? 0
                  : static_cast<double>(total_write_latency_us_.load()) / s.frames_db_written / 1000.0;
  }
  s.avg_db_latency_ms = average;
  s.frame_drop_rate = s.frames_captured == 0 ? 0
                                             : 1.0 - static_cast<double>(s.frames_db_written) /
                                                         static_cast<double>(s.frames_captured);
  s.capture_fps_actual = s.uptime_secs > 0 ? static_cast<double>(s.frames_captured) / s.uptime_secs : 0;
  const std::uint64_t ttff = time_to_first_frame_us_.load();
  if (ttff != 0) s.time_to_first_frame_ms = static_cast<double>(ttff) / 1000.0;
  s.ocr_queue_depth = ocr_queue_depth_.load();
  s.video_queue_depth = video_queue_depth_.load();
  s.pipeline_stall_count = pipeline_stall_count_.load();
  s.last_db_write_ts = last_db_write_ts_.load();
  s.last_capture_attempt_ts = last_capture_attempt_ts_.load();
  return s;
}

}  // namespace glimmerbox::screen
