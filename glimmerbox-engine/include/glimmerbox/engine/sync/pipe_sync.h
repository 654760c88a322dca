#pragma once
// Pipe definitions kept alike on the user's devices through one manifest in the cloud (a
// pipe_config blob). Every run downloads the cloud's newest manifest, builds this device's
// from the pipes folder (with the tombstones of pipes deleted here), merges the two and uploads
// the merged one; a pull also writes the result into the pipes folder and reloads the pipe
// manager. Names from a manifest are checked as single path components before they touch the
// folder. Log target "glimmerbox_engine::sync_api".

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "glimmerbox/base/task.h"
#include "glimmerbox/core/pipes/sync_manifest.h"
#include "glimmerbox/core/sync/sync_manager.h"

namespace glimmerbox::core::pipes {
class PipeManager;
}

namespace glimmerbox::engine::sync {

// The newest pipe manifest of the last 365 days (by its blob's time range, whatever order the
// service lists them in); the empty manifest of "unknown" when there is none or it cannot be
// read.
[[nodiscard]] base::Task<core::pipes::PipeSyncManifest> pull_pipe_manifest(core::sync::SyncManager& manager);

// Uploads the manifest; the error texts (none on success).
[[nodiscard]] base::Task<std::vector<std::string>> push_pipe_manifest(core::sync::SyncManager& manager,
                                                                      const core::pipes::PipeSyncManifest& manifest);

struct PipeSyncOutcome {
  std::vector<std::string> actions;  // "imported: x", ...
  std::vector<std::string> errors;
  std::size_t merged_pipes = 0;  // pipes in the uploaded manifest
};

// Pull (apply = true: write the merge into `data_dir`/pipes, reload, push) or push only.
[[nodiscard]] base::Task<PipeSyncOutcome> sync_pipes(core::sync::SyncManager& manager, std::filesystem::path data_dir,
                                                     std::string machine_id,
                                                     std::shared_ptr<core::pipes::PipeManager> pipe_manager,
                                                     bool apply);

// The download loop's cycle: a pull whose errors go to the log.
[[nodiscard]] base::Task<void> run_pipe_sync(core::sync::SyncManager& manager, std::filesystem::path data_dir,
                                             std::string machine_id,
                                             std::shared_ptr<core::pipes::PipeManager> pipe_manager);

// Whether `data_dir`/store.bin's settings have pipeSyncEnabled set to true; false when the file
// is missing, unreadable or not so.
[[nodiscard]] bool pipe_sync_enabled(const std::filesystem::path& data_dir);

}  // namespace glimmerbox::engine::sync
