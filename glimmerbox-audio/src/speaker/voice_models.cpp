#include "glimmerbox/audio/speaker/voice_models.h"

#include <algorithm>
#include <atomic>

#include "glimmerbox/audio/speaker/model_cache.h"
#include "glimmerbox/audio/speaker/segment.h"
#include "glimmerbox/audio/speaker/speech_pass.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::audio {

namespace {
const auto& models_log() {
  static const auto l = base::logger("glimmerbox_audio::speaker::models");
  return l;
}
}  // namespace

struct VoiceModels::State {
  std::shared_ptr<ModelCache> cache;
  Options options;
  std::atomic<bool> stopped{false};
  mutable std::mutex mutex;
  std::shared_ptr<LockedDetector> detector;
  std::shared_ptr<SegmentationManager> segmentation;
  VoiceModelStatus status;

  // One attempt at whatever is still missing; blocking. True once both are loaded.
  bool try_load() {
    std::vector<std::string> missing;
    std::string error;
    const auto note = [&](const char* file, const base::Error& e) {
      missing.emplace_back(file);
      if (error.empty()) error = e.message;
    };
    std::shared_ptr<LockedDetector> new_detector;
    if (!detector_loaded()) {
      auto path = options.vad == VadEngine::kSilero ? cache->ensure_silero_model() : base::Result<std::filesystem::path>{};
      if (!path) {
        note(kSileroModelFileName, path.error());
      } else {
        auto made = make_voice_detector(options.vad, *path);
        if (!made) {
          note(kSileroModelFileName, made.error());
        } else {
          new_detector = std::make_shared<LockedDetector>();
          new_detector->detector = std::move(*made);
        }
      }
    }
    std::shared_ptr<SegmentationManager> new_segmentation;
    if (!segmentation_loaded()) {
      // Each model on its own, so the status can name every one that is missing.
      bool both = true;
      for (auto kind : {SpeakerModelKind::kEmbedding, SpeakerModelKind::kSegmentation}) {
        if (auto path = cache->ensure_speaker_model(kind); !path) {
          note(speaker_model_file_name(kind), path.error());
          both = false;
        }
      }
      if (both) {
        auto created = SegmentationManager::create(*cache);
        if (!created) {
          note(speaker_model_file_name(SpeakerModelKind::kEmbedding), created.error());
        } else {
          new_segmentation = std::move(*created);
        }
      }
    }
    std::lock_guard lock(mutex);
    if (new_detector) detector = std::move(new_detector);
    if (new_segmentation) segmentation = std::move(new_segmentation);
    ++status.attempts;
    status.missing = std::move(missing);
    status.last_error = std::move(error);
    status.ready = detector && segmentation;
    return status.ready;
  }

  bool detector_loaded() const {
    std::lock_guard lock(mutex);
    return detector != nullptr;
  }
  bool segmentation_loaded() const {
    std::lock_guard lock(mutex);
    return segmentation != nullptr;
  }
};

VoiceModels::VoiceModels(std::shared_ptr<ModelCache> cache, Options options) : state_(std::make_shared<State>()) {
  state_->cache = std::move(cache);
  state_->options = options;
  state_->status.missing = {kSileroModelFileName, speaker_model_file_name(SpeakerModelKind::kEmbedding),
                            speaker_model_file_name(SpeakerModelKind::kSegmentation)};
  if (options.vad == VadEngine::kWebRtc) state_->status.missing.erase(state_->status.missing.begin());
}

VoiceModels::~VoiceModels() { stop(); }

void VoiceModels::start(base::Runtime& runtime) {
  // The task holds the state, not this object, so it may outlive a stop() that races it.
  auto load = [](std::shared_ptr<State> state) -> base::Task<void> {
    auto delay = state->options.first_retry;
    for (;;) {
      const bool ready = co_await base::spawn_blocking([&] { return state->try_load(); });
      if (ready) {
        models_log()->info("voice activity and speaker models loaded");
        co_return;
      }
      if (state->stopped.load()) co_return;
      const auto status = [&] {
        std::lock_guard lock(state->mutex);
        return state->status;
      }();
      std::string names;
      for (const auto& m : status.missing) names += (names.empty() ? "" : ", ") + m;
      models_log()->warn("models not available ({}), retrying in {} ms: {}", names, delay.count(), status.last_error);
      co_await base::sleep_for(delay);
      delay = std::min(delay * 2, state->options.max_retry);
    }
  };
  task_ = std::make_unique<base::TaskHandle>(runtime.spawn(load(state_), "voice models"));
}

void VoiceModels::stop() {
  state_->stopped.store(true);
  state_->cache->cancel();
  if (task_) task_->cancel();
}

base::Task<void> VoiceModels::join() const {
  if (!task_) co_return;
  const base::TaskHandle task = *task_;
  co_await task.join();
}

std::shared_ptr<LockedDetector> VoiceModels::detector() const {
  std::lock_guard lock(state_->mutex);
  return state_->detector;
}

std::shared_ptr<SegmentationManager> VoiceModels::segmentation() const {
  std::lock_guard lock(state_->mutex);
  return state_->segmentation;
}

VoiceModelStatus VoiceModels::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

}  // namespace glimmerbox::audio
