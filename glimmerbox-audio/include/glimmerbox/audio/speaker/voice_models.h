#pragma once
// Loads the voice-activity detector and the speaker segmentation without holding up a start.
// A start never waits on a model download: the loading runs as a background task that tries,
// and on failure tries again after a delay that doubles up to a limit, until both are loaded.
// Until then the accessors give null and the status names the missing model files, so the
// audio manager can record chunks without transcription and report why.
//
// Thread-safe: the accessors and status() may be called from any thread while loading runs.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "glimmerbox/audio/vad/voice_detector.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {
class Runtime;
class TaskHandle;
}  // namespace glimmerbox::base

namespace glimmerbox::audio {

class ModelCache;
struct LockedDetector;
struct SegmentationManager;

struct VoiceModelStatus {
  bool ready = false;
  std::vector<std::string> missing;  // file names of the models not yet loaded
  std::string last_error;            // why the last attempt failed; empty once ready
  std::uint32_t attempts = 0;
};

class VoiceModels {
 public:
  struct Options {
    VadEngine vad = VadEngine::kSilero;
    std::chrono::milliseconds first_retry{std::chrono::seconds(5)};
    std::chrono::milliseconds max_retry{std::chrono::minutes(5)};
  };

  VoiceModels(std::shared_ptr<ModelCache> cache, Options options);
  ~VoiceModels();  // cancels the loading task
  VoiceModels(const VoiceModels&) = delete;
  VoiceModels& operator=(const VoiceModels&) = delete;

  // Starts the loading task on `runtime` and returns at once. Call once.
  void start(base::Runtime& runtime);
  // Ends the loading for good: the task is cancelled and a model download under way ends
  // within about a second (the model cache is cancelled), so a shutdown is not held up by a
  // stalled model host. A model load already on the blocking pool finishes first.
  void stop();
  // Waits until the loading task has ended (at once when it was never started).
  [[nodiscard]] base::Task<void> join() const;

  [[nodiscard]] std::shared_ptr<LockedDetector> detector() const;
  [[nodiscard]] std::shared_ptr<SegmentationManager> segmentation() const;
  [[nodiscard]] VoiceModelStatus status() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<base::TaskHandle> task_;
};

}  // namespace glimmerbox::audio
