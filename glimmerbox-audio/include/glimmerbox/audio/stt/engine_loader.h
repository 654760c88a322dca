#pragma once
// Builds the transcription engine in the background, so that no start waits on a model
// download: while the model cannot be fetched or loaded, capture goes on without an engine
// (chunks are stored untranscribed and reconciled later), the status names what is missing,
// and the build is retried with exponential back-off until it succeeds or the task is
// cancelled.
//
// Thread safety: engine() and status() may be called from any thread while run() works.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "glimmerbox/audio/stt/engine.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::audio::stt {

struct BackoffPolicy {
  std::chrono::milliseconds initial{5'000};
  std::chrono::milliseconds max{300'000};
  double factor = 2.0;
};

struct EngineStatus {
  bool ready = false;
  std::uint32_t attempts = 0;             // builds tried so far
  std::optional<std::string> last_error;  // why the last build failed (names the missing model)
};

class EngineLoader {
 public:
  using Builder = std::function<base::Task<base::Result<std::shared_ptr<TranscriptionEngine>>>()>;

  // `build` makes one attempt (TranscriptionEngine::create with the settings of this start).
  EngineLoader(Builder build, BackoffPolicy backoff = {});
  // The usual builder: TranscriptionEngine::create(settings, http).
  static Builder builder_for(EngineSettings settings, std::shared_ptr<base::HttpClient> http);

  // Tries until the engine is built; returns then, or when cancelled (throwing as any wait
  // does). Run it once, as its own task.
  [[nodiscard]] base::Task<void> run();

  // The built engine, or null while it is still missing.
  [[nodiscard]] std::shared_ptr<TranscriptionEngine> engine() const;
  [[nodiscard]] EngineStatus status() const;

 private:
  Builder build_;
  BackoffPolicy backoff_;
  mutable std::mutex mutex_;
  std::shared_ptr<TranscriptionEngine> engine_;  // guarded by mutex_
  EngineStatus status_;                          // guarded by mutex_
};

}  // namespace glimmerbox::audio::stt
