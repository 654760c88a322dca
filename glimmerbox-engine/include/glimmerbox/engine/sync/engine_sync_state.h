#pragma once
// The engine's sync slot and what fills it while cloud sync is set up inside the engine: the
// machine id, the unlocked manager, the upload service's command handle, the download loop's
// task and four status cells the loops keep current.
//
// POST /sync/init fills the slot, POST /sync/lock empties it, GET /sync/status reads it; the
// trigger, download and pipe-sync routes hold it shared for the whole request. The slot's lock
// is taken before any cell's, and a cell's mutex only for one copy or replacement. The cells are
// shared separately with the loops, which keep writing their own even after the state has left
// the slot.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/rw_lock.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/core/sync/sync_manager.h"
#include "glimmerbox/core/sync/sync_service.h"

namespace glimmerbox::engine::sync {

// One value behind its own mutex. Thread-safe.
template <class T>
class StatusCell {
 public:
  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct SyncStatusCells {
  std::shared_ptr<StatusCell<bool>> is_syncing = std::make_shared<StatusCell<bool>>();
  std::shared_ptr<StatusCell<std::optional<std::string>>> last_sync =
      std::make_shared<StatusCell<std::optional<std::string>>>();
  std::shared_ptr<StatusCell<std::optional<std::string>>> last_error =
      std::make_shared<StatusCell<std::optional<std::string>>>();
  std::shared_ptr<StatusCell<std::optional<std::string>>> last_download_at =
      std::make_shared<StatusCell<std::optional<std::string>>>();
};

struct EngineSyncState {
  std::string machine_id;
  std::shared_ptr<core::sync::SyncManager> manager;
  core::sync::SyncServiceHandle service;
  SyncStatusCells cells;
  base::TaskHandle download_loop;  // cancelled when sync is locked
};

// The slot itself, one per server. `lock` guards `state`; `init_guard` keeps two set-ups from
// running at once. Not copyable; shared by std::shared_ptr.
struct EngineSyncSlot {
  base::RwLock lock;
  std::optional<EngineSyncState> state;  // guarded by `lock`
  base::Semaphore init_guard{1};         // held by /sync/init from its check to its store
};

}  // namespace glimmerbox::engine::sync
