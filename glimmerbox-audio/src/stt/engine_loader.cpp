#include "glimmerbox/audio/stt/engine_loader.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::audio::stt {
namespace {
constexpr std::string_view kEngineLoaderLogTarget = "glimmerbox_audio::transcription::engine";
}

struct EngineLoader::State {
  State(Builder b, BackoffPolicy p) : build(std::move(b)), backoff(p) {}
  bool stopped() const { return stop->load(); }

  const Builder build;
  const BackoffPolicy backoff;
  const std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  base::Notifier stop_notifier;  // wakes the back-off wait at stop()
  mutable std::mutex mutex;
  std::shared_ptr<TranscriptionEngine> engine;  // guarded by mutex
  EngineStatus status;                          // guarded by mutex
  base::TaskHandle task;                        // guarded by mutex
};

namespace {

// The loading loop; it holds the state, so the loader may be destroyed while it runs.
base::Task<void> run_loading(std::shared_ptr<EngineLoader::State> state) {
  const auto log = base::logger(kEngineLoaderLogTarget);
  auto delay = state->backoff.initial;
  while (!state->stopped()) {
    {
      std::lock_guard lock(state->mutex);
      state->status.next_retry.reset();
      state->status.building = true;
    }
    auto attempt = state->build(state->stop);
    auto built = co_await std::move(attempt);
    std::uint32_t attempts = 0;
    {
      std::lock_guard lock(state->mutex);
      attempts = ++state->status.attempts;
      state->status.building = false;
      state->status.next_retry.reset();
      if (built) {
        state->engine = std::move(*built);
        state->status.ready = true;
        state->status.last_error.reset();
      } else {
        state->status.last_error = built.error().message;
      }
    }
    if (built) {
      log->info("transcription engine ready after {} attempt(s)", attempts);
      co_return;
    }
    if (state->stopped()) break;
    log->warn("transcription engine not available, retrying in {} s: {}",
              std::chrono::duration<double>(delay).count(), built.error().message);
    {
      std::lock_guard lock(state->mutex);
      state->status.next_retry = std::chrono::system_clock::now() + delay;
    }
    // The back-off ends early when the loader is stopped.
    auto pause = base::wait_for_value(state->stop_notifier, base::deadline_after(delay),
                                      [&state]() -> std::optional<bool> {
                                        if (state->stopped()) return true;
                                        return std::nullopt;
                                      });
    co_await std::move(pause);
    delay = std::min(state->backoff.max,
                     std::chrono::duration_cast<std::chrono::milliseconds>(delay * state->backoff.factor));
  }
  log->info("transcription engine loading stopped");
}

}  // namespace

EngineLoader::EngineLoader(Builder build, BackoffPolicy backoff)
    : state_(std::make_shared<State>(std::move(build), backoff)) {}

EngineLoader::~EngineLoader() { stop(); }

EngineLoader::Builder EngineLoader::builder_for(EngineSettings settings, std::shared_ptr<base::HttpClient> http) {
  return [settings = std::move(settings), http = std::move(http)](StopFlag stop) {
    EngineSettings attempt = settings;
    attempt.hub.cancel = std::move(stop);
    return TranscriptionEngine::create(std::move(attempt), http);
  };
}

base::Task<void> EngineLoader::run() { return run_loading(state_); }

void EngineLoader::start(base::Runtime& runtime, std::string name) {
  auto handle = runtime.spawn(run_loading(state_), std::move(name));
  std::lock_guard lock(state_->mutex);
  state_->task = std::move(handle);
}

void EngineLoader::stop() {
  state_->stop->store(true);
  state_->stop_notifier.notify_all();
}

bool EngineLoader::stopped() const { return state_->stopped(); }

base::Task<void> EngineLoader::join() const {
  base::TaskHandle task;
  {
    std::lock_guard lock(state_->mutex);
    task = state_->task;
  }
  auto joining = task.join();
  co_await std::move(joining);
}

std::shared_ptr<TranscriptionEngine> EngineLoader::engine() const {
  std::lock_guard lock(state_->mutex);
  return state_->engine;
}

EngineStatus EngineLoader::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

}  // namespace glimmerbox::audio::stt
