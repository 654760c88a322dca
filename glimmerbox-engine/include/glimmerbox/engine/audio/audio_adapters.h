#pragma once
// The server's views of the audio pipeline (capture_views.h, pipeline_metrics.h) over the
// running audio manager. Thread-safe, as the manager is.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "glimmerbox/engine/server/capture_views.h"
#include "glimmerbox/engine/server/pipeline_metrics.h"

namespace glimmerbox::audio {
class AudioManager;
class AudioMetrics;
class MeetingDetector;
}  // namespace glimmerbox::audio

namespace glimmerbox::engine::audio_devices {

// `detector` (may be null) is the manager's meeting detector, which the health report asks;
// `speech_models_missing` (may be empty) says which speech models are still loading,
// `engine_status` (may be empty) the chosen speech-to-text engine's state.
[[nodiscard]] std::shared_ptr<server::AudioCaptureView> audio_capture_view(
    std::shared_ptr<audio::AudioManager> manager, std::shared_ptr<audio::MeetingDetector> detector = nullptr,
    std::function<std::optional<std::string>()> speech_models_missing = {},
    std::function<std::optional<std::string>()> engine_status = {});
[[nodiscard]] std::shared_ptr<server::AudioMetricsSource> audio_metrics_source(std::shared_ptr<audio::AudioMetrics> metrics);

}  // namespace glimmerbox::engine::audio_devices
