#include "glimmerbox/engine/monitoring/disk_space_watcher.h"

#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::engine::monitoring {
namespace {

auto disk_space_log() { return base::logger("glimmerbox_engine::disk_space"); }

}  // namespace

base::Task<base::Result<void>> measure_disk_space(std::shared_ptr<base::DiskSpaceWatch> watch,
                                                  std::filesystem::path folder, FreeSpaceProbe probe) {
  const FreeSpaceProbe* measure = &probe;
  const std::filesystem::path* where = &folder;
  auto measuring = base::spawn_blocking([measure, where] { return (*measure)(*where); });
  auto free = co_await std::move(measuring);
  if (!free) co_return base::fail(std::move(free.error()));
  if (!watch->record(*free)) co_return base::Result<void>{};
  if (watch->low()) {
    disk_space_log()->warn(
        "disk nearly full: {} bytes free on the disk of {} (below {}); screen and audio recording paused until space "
        "is freed",
        *free, folder.string(), watch->threshold_bytes());
  } else {
    disk_space_log()->info("disk space is back: {} bytes free on the disk of {}; screen and audio recording resume",
                           *free, folder.string());
  }
  co_return base::Result<void>{};
}

base::Task<void> run_disk_space_watcher(std::shared_ptr<base::DiskSpaceWatch> watch, std::filesystem::path folder,
                                        std::chrono::milliseconds period, FreeSpaceProbe probe) {
  bool failing = false;  // said once until a measurement succeeds again
  for (;;) {
    auto sleeping = base::sleep_for(period);
    co_await std::move(sleeping);
    auto measuring = measure_disk_space(watch, folder, probe);
    auto measured = co_await std::move(measuring);
    if (!measured && !failing) disk_space_log()->warn("cannot measure the free disk space: {}", measured.error().message);
    failing = !measured;
  }
}

}  // namespace glimmerbox::engine::monitoring
