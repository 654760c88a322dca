#pragma once
// The speech pass of one 16 kHz input: how much of it is speech (512-sample frames judged by
// the shared voice-activity detector), and when that share is strictly above the minimum, its
// speaker segments. Blocking (inference): run it on the blocking pool.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "glimmerbox/audio/device.h"
#include "glimmerbox/audio/speaker/segment.h"
#include "glimmerbox/audio/vad/voice_detector.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::audio {

// The one detector of an audio manager, shared by every input of every device. Its lock is taken
// for one frame or one threshold change at a time, so other inputs interleave between frames.
struct LockedDetector {
  std::mutex mutex;
  std::unique_ptr<VoiceDetector> detector;
};

struct SpeechPass {
  std::vector<SpeechSegment> segments;  // in order; empty unless `passed`
  bool passed = false;
  float speech_ratio = 0;  // speech frames / frames; NaN for an empty input
};

inline constexpr std::size_t kSpeechFrameSamples = 512;
// Output devices (what the user hears) are judged at this threshold: their speech is quieter.
inline constexpr float kOutputDeviceThreshold = 0.15f;

// `min_speech_ratio` is the power profile's current minimum. A frame whose classification fails
// counts as examined, not as speech. Without a segmentation (its models are not loaded yet) an
// input that passes is one segment of the whole input with no embedding, so speech is
// transcribed without a speaker instead of waiting for the models. Errors: the segmentation's
// ("failed to get segment: {}" is logged).
[[nodiscard]] base::Result<SpeechPass> prepare_segments(std::span<const float> samples, const AudioDevice& device,
                                                        LockedDetector& detector, const SegmentationManager* segmentation,
                                                        float min_speech_ratio);

}  // namespace glimmerbox::audio
