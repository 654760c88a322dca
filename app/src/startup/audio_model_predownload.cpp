#include <string_view>
#include <vector>

#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::app {
namespace {

struct ModelJob {
  const std::function<base::Result<std::filesystem::path>()>* fetch;
  std::string_view done;    // with the model's path
  std::string_view failed;  // with the error
};

base::Task<void> run_job(ModelJob job, std::shared_ptr<const AudioModelFetches> keep) {
  const auto log = base::logger("brindlewood");
  // The fetch blocks on the download (or on the engine's fetch of the same file).
  base::Result<std::filesystem::path> path = co_await base::spawn_blocking([&] { return (*job.fetch)(); });
  if (path) {
    log->info(fmt::runtime(job.done), path->string());
  } else {
    log->warn(fmt::runtime(job.failed), path.error().message);
  }
  (void)keep;
}

}  // namespace

base::Task<void> predownload_audio_models(bool disable_audio, std::shared_ptr<const AudioModelFetches> fetches) {
  const auto log = base::logger("brindlewood");
  if (disable_audio) {
    log->info("audio disabled — skipping model pre-downloads");
    co_return;
  }
  const std::vector<ModelJob> jobs = {
      {&fetches->silero, "silero vad model pre-download complete: {}", "silero vad pre-download failed (will retry): {}"},
      {&fetches->segmentation, "segmentation model pre-download complete: {}",
       "segmentation pre-download failed (will retry): {}"},
      {&fetches->embedding, "embedding model pre-download complete: {}", "embedding pre-download failed (will retry): {}"},
  };
  base::Runtime* runtime = base::Runtime::current();
  std::vector<base::TaskHandle> running;
  for (const ModelJob& job : jobs) {
    if (!*job.fetch) continue;
    running.push_back(runtime->spawn(run_job(job, fetches), "audio-model pre-download"));
  }
  for (const base::TaskHandle& handle : running) co_await handle.join();
}

}  // namespace glimmerbox::app
