#pragma once
// Builds the transcription engine in the background, so that no start waits on a model
// download: while the model cannot be fetched or loaded, capture goes on without an engine
// (chunks are stored untranscribed and reconciled later), the status names what is missing,
// and the build is retried with exponential back-off until it succeeds or the loader is
// stopped. A stop ends the back-off wait at once and a download under way within about a
// second, and no build is tried after it, so an engine shutting down never waits on a model.
//
// Thread safety: engine(), status() and stop() may be called from any thread while run() works.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "glimmerbox/audio/stt/engine.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {
class Runtime;
}

namespace glimmerbox::audio::stt {

struct BackoffPolicy {
  std::chrono::milliseconds initial{5'000};
  std::chrono::milliseconds max{300'000};
  double factor = 2.0;
};

struct EngineStatus {
  bool ready = false;
  bool building = false;                  // an attempt is under way (a download, a load)
  std::uint32_t attempts = 0;             // builds tried so far
  std::optional<std::string> last_error;  // why the last build failed (names the missing model)
  // When the next attempt starts, while waiting after a failure.
  std::optional<std::chrono::system_clock::time_point> next_retry;
};

class EngineLoader {
 public:
  // True once the loader is asked to stop; a build passes it to its downloads.
  using StopFlag = std::shared_ptr<const std::atomic<bool>>;
  using Builder = std::function<base::Task<base::Result<std::shared_ptr<TranscriptionEngine>>>(StopFlag stop)>;

  // `build` makes one attempt (TranscriptionEngine::create with the settings of this start).
  EngineLoader(Builder build, BackoffPolicy backoff = {});
  ~EngineLoader();  // stop(); a task still running ends by itself (it shares the state)
  EngineLoader(const EngineLoader&) = delete;
  EngineLoader& operator=(const EngineLoader&) = delete;
  // The usual builder: TranscriptionEngine::create(settings, http), its model downloads ended
  // by the stop flag.
  static Builder builder_for(EngineSettings settings, std::shared_ptr<base::HttpClient> http);

  // Tries until the engine is built or the loader is stopped (a cancelled task ends too,
  // throwing as any wait does). Run it once, as its own task; start() does that.
  [[nodiscard]] base::Task<void> run();
  // Runs run() as a task of `runtime`, named `name`. Call once.
  void start(base::Runtime& runtime, std::string name);
  // Asks the loading to end (see above). Returns at once; join() waits for the end.
  void stop();
  // Waits until the task of start() has ended (at once without one).
  [[nodiscard]] base::Task<void> join() const;

  // The built engine, or null while it is still missing.
  [[nodiscard]] std::shared_ptr<TranscriptionEngine> engine() const;
  [[nodiscard]] EngineStatus status() const;
  [[nodiscard]] bool stopped() const;

  struct State;  // what the loading task shares with this object; engine_loader.cpp only

 private:
  std::shared_ptr<State> state_;
};

}  // namespace glimmerbox::audio::stt
