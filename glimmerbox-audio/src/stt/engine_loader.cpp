#include "glimmerbox/audio/stt/engine_loader.h"

#include <algorithm>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::audio::stt {
namespace {
constexpr std::string_view kLogTarget = "glimmerbox_audio::transcription::engine";
}

EngineLoader::EngineLoader(Builder build, BackoffPolicy backoff) : build_(std::move(build)), backoff_(backoff) {}

EngineLoader::Builder EngineLoader::builder_for(EngineSettings settings, std::shared_ptr<base::HttpClient> http) {
  return [settings = std::move(settings), http = std::move(http)] { return TranscriptionEngine::create(settings, http); };
}

base::Task<void> EngineLoader::run() {
  const auto log = base::logger(kLogTarget);
  auto delay = backoff_.initial;
  for (;;) {
    auto attempt = build_();
    auto built = co_await std::move(attempt);
    {
      std::lock_guard lock(mutex_);
      ++status_.attempts;
      if (built) {
        engine_ = std::move(*built);
        status_.ready = true;
        status_.last_error.reset();
      } else {
        status_.last_error = built.error().message;
      }
    }
    if (built) {
      log->info("transcription engine ready after {} attempt(s)", status().attempts);
      co_return;
    }
    log->warn("transcription engine not available, retrying in {} s: {}",
              std::chrono::duration<double>(delay).count(), built.error().message);
    auto pause = base::sleep_for(delay);
    co_await std::move(pause);
    delay = std::min(backoff_.max, std::chrono::duration_cast<std::chrono::milliseconds>(delay * backoff_.factor));
  }
}

std::shared_ptr<TranscriptionEngine> EngineLoader::engine() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

EngineStatus EngineLoader::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace glimmerbox::audio::stt
