#pragma once
// The task that measures the free space of the data folder's disk into a DiskSpaceWatch, which
// capture, audio and the health check read. It logs when the disk turns nearly full (recording
// pauses) and when space is back (recording resumes). Log target
// "glimmerbox_engine::disk_space".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::monitoring {

using FreeSpaceProbe = std::function<base::Result<std::uint64_t>(const std::filesystem::path&)>;

// One measurement of `folder` with `probe` (on the blocking pool) recorded into `watch`, with
// the log line of a change. A failed measurement leaves the watch as it was and is returned.
[[nodiscard]] base::Task<base::Result<void>> measure_disk_space(std::shared_ptr<base::DiskSpaceWatch> watch, std::filesystem::path folder,
                                                  FreeSpaceProbe probe);

// measure_disk_space every `period` until cancelled; a failure is logged once until a
// measurement succeeds again.
[[nodiscard]] base::Task<void> run_disk_space_watcher(std::shared_ptr<base::DiskSpaceWatch> watch,
                                                      std::filesystem::path folder, std::chrono::milliseconds period,
                                                      FreeSpaceProbe probe);

}  // namespace glimmerbox::engine::monitoring
