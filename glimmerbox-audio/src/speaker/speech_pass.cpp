#include "glimmerbox/audio/speaker/speech_pass.h"

#include <algorithm>

#include "glimmerbox/base/log.h"

namespace glimmerbox::audio {

using base::fail;

namespace {
const auto& pass_log() {
  static const auto l = base::logger("glimmerbox_audio::speaker::prepare_segments");
  return l;
}
}  // namespace

base::Result<SpeechPass> prepare_segments(std::span<const float> samples, const AudioDevice& device,
                                          LockedDetector& detector, const SegmentationManager* segmentation,
                                          float min_speech_ratio) {
  const bool output = device.device_type == DeviceType::kOutput;
  if (output) {
    std::lock_guard lock(detector.mutex);
    detector.detector->set_threshold(kOutputDeviceThreshold);
  }
  std::int32_t frames = 0;
  std::int32_t speech_frames = 0;
  for (std::size_t i = 0; i < samples.size(); i += kSpeechFrameSamples) {
    const auto frame = samples.subspan(i, std::min(kSpeechFrameSamples, samples.size() - i));
    ++frames;
    std::lock_guard lock(detector.mutex);
    auto verdict = detector.detector->classify(frame);
    if (verdict && *verdict == VadVerdict::kSpeech) ++speech_frames;
  }
  if (output) {
    std::lock_guard lock(detector.mutex);
    detector.detector->set_threshold(std::nullopt);
  }
  SpeechPass pass;
  pass.speech_ratio = static_cast<float>(speech_frames) / static_cast<float>(frames);  // 0/0 is NaN: never passes
  pass.passed = pass.speech_ratio > min_speech_ratio;
  pass_log()->debug("device: {}, speech ratio: {}, min_speech_ratio: {}, audio_frames: {}, speech_frames: {}",
                    device_text(device), pass.speech_ratio, min_speech_ratio, samples.size(), speech_frames);
  if (!pass.passed) return pass;

  if (segmentation == nullptr) {
    SpeechSegment whole;
    whole.samples.assign(samples.begin(), samples.end());
    whole.sample_rate = 16000;
    whole.end = static_cast<double>(samples.size()) / 16000.0;
    pass.segments.push_back(std::move(whole));
    return pass;
  }
  auto iter = segment_speech(samples, 16000, segmentation->segmentation_model_path, segmentation->speaker_embedder,
                             segmentation->speaker_registry);
  if (!iter) return fail(iter.error());
  for (;;) {
    auto next = iter->next();
    if (!next) {
      pass_log()->error("failed to get segment: {}", next.error().message);
      return fail(next.error());
    }
    if (!*next) break;
    pass.segments.push_back(std::move(**next));
  }
  return pass;
}

}  // namespace glimmerbox::audio
