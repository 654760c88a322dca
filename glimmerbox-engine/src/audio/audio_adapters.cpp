#include "glimmerbox/engine/audio/audio_adapters.h"

#include "glimmerbox/audio/audio_manager.h"
#include "glimmerbox/audio/meeting_detector.h"
#include "glimmerbox/audio/metrics.h"
#include "glimmerbox/audio/record_loop.h"

namespace glimmerbox::engine::audio_devices {
namespace {

class DetectorView final : public server::MeetingDetectorView {
 public:
  explicit DetectorView(std::shared_ptr<audio::MeetingDetector> detector) : detector_(std::move(detector)) {}
  bool is_in_meeting() override { return detector_->is_in_meeting(); }
  base::Task<std::optional<std::string>> meeting_source() override { co_return detector_->meeting_source(); }

 private:
  std::shared_ptr<audio::MeetingDetector> detector_;
};

class ManagerView final : public server::AudioCaptureView {
 public:
  ManagerView(std::shared_ptr<audio::AudioManager> manager, std::shared_ptr<audio::MeetingDetector> detector,
              std::function<std::optional<std::string>()> speech_models_missing,
              std::function<std::optional<std::string>()> engine_status)
      : manager_(std::move(manager)),
        detector_(detector ? std::make_shared<DetectorView>(std::move(detector)) : nullptr),
        speech_models_missing_(std::move(speech_models_missing)),
        engine_status_(std::move(engine_status)) {}

  std::vector<server::AudioDeviceId> running_devices() const override {
    std::vector<server::AudioDeviceId> out;
    for (const auto& d : manager_->running_devices()) {
      out.push_back({d.name, d.device_type == audio::DeviceType::kInput});
    }
    return out;
  }
  std::optional<std::uint64_t> device_last_activity(const std::string& label) const override {
    return audio::device_last_audio_secs(label);
  }
  std::uint64_t last_audio_activity_secs() const override { return audio::last_audio_capture_secs(); }
  // Deferral in batch mode is the receiver's own decision; nothing reports it paused here.
  bool transcription_paused() const override { return false; }
  std::shared_ptr<server::MeetingDetectorView> meeting_detector() const override { return detector_; }
  std::optional<std::string> speech_models_missing() const override {
    return speech_models_missing_ ? speech_models_missing_() : std::nullopt;
  }
  std::optional<std::string> transcription_engine_status() const override {
    return engine_status_ ? engine_status_() : std::nullopt;
  }

 private:
  std::shared_ptr<audio::AudioManager> manager_;
  std::shared_ptr<server::MeetingDetectorView> detector_;
  std::function<std::optional<std::string>()> speech_models_missing_;
  std::function<std::optional<std::string>()> engine_status_;
};

class MetricsSource final : public server::AudioMetricsSource {
 public:
  explicit MetricsSource(std::shared_ptr<audio::AudioMetrics> metrics) : metrics_(std::move(metrics)) {}
  server::AudioMetricsSnapshot snapshot() const override { return metrics_->snapshot(); }
  std::map<std::string, double> device_levels() const override { return metrics_->device_levels(); }
  std::uint64_t realtime_stream_failures() const override { return metrics_->realtime_stream_failures.load(); }
  std::map<std::string, RealtimeStream> realtime_streams() const override {
    std::map<std::string, RealtimeStream> out;
    for (auto& [device, status] : metrics_->realtime_statuses()) out.emplace(device, RealtimeStream{status.text, status.stopped});
    return out;
  }

 private:
  std::shared_ptr<audio::AudioMetrics> metrics_;
};

}  // namespace

std::shared_ptr<server::AudioCaptureView> audio_capture_view(
    std::shared_ptr<audio::AudioManager> manager, std::shared_ptr<audio::MeetingDetector> detector,
    std::function<std::optional<std::string>()> speech_models_missing,
    std::function<std::optional<std::string>()> engine_status) {
  return std::make_shared<ManagerView>(std::move(manager), std::move(detector), std::move(speech_models_missing),
                                       std::move(engine_status));
}

std::shared_ptr<server::AudioMetricsSource> audio_metrics_source(std::shared_ptr<audio::AudioMetrics> metrics) {
  return std::make_shared<MetricsSource>(std::move(metrics));
}

}  // namespace glimmerbox::engine::audio_devices
