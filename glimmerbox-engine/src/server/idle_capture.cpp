// The "not running" side of the capture interfaces: what the real pipelines report before
// anything was captured, so that the server answers sensibly on an engine without capture.

#include <chrono>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/server/capture_views.h"
#include "glimmerbox/engine/server/pipeline_metrics.h"

namespace glimmerbox::engine::server {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class IdleVisionMetrics final : public VisionMetricsSource {
 public:
  VisionMetricsSnapshot snapshot() const override {
    VisionMetricsSnapshot s;
    s.uptime_secs = seconds_since(created_);
    return s;
  }

 private:
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
};

class IdleAudioMetrics final : public AudioMetricsSource {
 public:
  AudioMetricsSnapshot snapshot() const override {
    AudioMetricsSnapshot s;
    s.uptime_secs = seconds_since(created_);
    return s;
  }
  std::map<std::string, double> device_levels() const override { return {}; }

 private:
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
};

class IdleAudioCapture final : public AudioCaptureView {
 public:
  std::vector<AudioDeviceId> running_devices() const override { return {}; }
  std::optional<std::uint64_t> device_last_activity(const std::string&) const override { return std::nullopt; }
  std::uint64_t last_audio_activity_secs() const override { return created_secs_; }
  bool transcription_paused() const override { return false; }
  std::shared_ptr<MeetingDetectorView> meeting_detector() const override { return nullptr; }

 private:
  std::uint64_t created_secs_ = static_cast<std::uint64_t>(base::to_unix_seconds(base::now_utc()));
};

class NoScreen final : public ScreenView {
 public:
  bool screen_locked() const override { return false; }
  std::vector<std::string> monitor_descriptions() const override { return {}; }
  std::optional<TreeWalkerSnapshot> tree_walker_snapshot() const override { return TreeWalkerSnapshot{}; }
  base::Task<base::Result<std::vector<std::uint32_t>>> try_list_monitors() override {
    co_return base::fail(base::ErrorCode::kNotFound, "No monitors found");
  }
  base::Task<std::optional<MonitorDetails>> find_monitor_by_id(std::uint32_t) override { co_return std::nullopt; }
};

}  // namespace

std::shared_ptr<VisionMetricsSource> idle_vision_metrics() { return std::make_shared<IdleVisionMetrics>(); }
std::shared_ptr<AudioMetricsSource> idle_audio_metrics() { return std::make_shared<IdleAudioMetrics>(); }
std::shared_ptr<AudioCaptureView> idle_audio_capture() { return std::make_shared<IdleAudioCapture>(); }
std::shared_ptr<ScreenView> no_screen() { return std::make_shared<NoScreen>(); }

std::string monitor_stable_id(const MonitorDetails& m) {
  return (m.name.empty() ? std::string("Display") : m.name) + "_" + std::to_string(m.width) + "x" +
         std::to_string(m.height) + "_" + std::to_string(m.x) + "," + std::to_string(m.y);
}

}  // namespace glimmerbox::engine::server
