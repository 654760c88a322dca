#pragma once
// VaultManager owns the vault of one data folder D: whether it is set up, locked, unlocked or
// converting, the master key while unlocked, and the conversions between D's plain and
// encrypted forms. Locking encrypts D/db.sqlite (then -wal and -shm), then every file below
// D/data, with the master key, after writing the marker D/.vault_locked; unlocking decrypts
// them and removes the marker. The marker is written before any file is touched and removed
// only after every file was handled, so a crash during either conversion leaves the vault
// reported locked and the next unlock brings every file back (each file is replaced whole by a
// rename, and decryption skips files that are still plain).
//
// set_up / lock / unlock answer as soon as the password is checked and the background
// conversion has started; status() follows it. Only one conversion runs at a time: the state
// is tested and switched to migrating in one step under its lock. No lock is held during key
// derivation, file work or the hooks.
//
// Before a lock touches any file, the manager asks the engine to stop capture and to close the
// database (hooks); if either fails the lock is refused, no file is touched, and the engine is
// told to reopen the database and resume, as after an unlock. After an unlock conversion the
// engine is told so it can reopen the database and resume.
//
// Thread-safe; shared by the engine's handlers through std::shared_ptr. Conversions run on the
// given runtime, which must outlive the manager and its conversions.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/watch.h"
#include "glimmerbox/vault/migration.h"
#include "glimmerbox/vault/vault_error.h"
#include "glimmerbox/vault/vault_state.h"

namespace glimmerbox::vault {

namespace detail {
struct VaultShared;  // state, key slot, progress and running task; shared with the conversions
}

struct VaultHooks {
  // Run by lock, in this order, before the conversion starts; a failure refuses the lock with
  // kOther "failed to stop capture: {}" / "failed to close database: {}". Empty: nothing to do.
  std::function<base::Task<base::Result<void>>()> stop_capture;
  std::function<base::Task<base::Result<void>>()> close_database;
  // Run when the database is plain again and nothing holds it: an unlock conversion has ended
  // (also when some files failed), or a lock was refused by a hook after capture stopped.
  std::function<base::Task<void>()> after_unlock;
};

class VaultManager {
 public:
  // The state comes from the files of data_dir (detect_vault_state); the key slot starts empty.
  // data_dir is made absolute, so journal entries are full paths.
  static std::shared_ptr<VaultManager> create(std::filesystem::path data_dir, base::Runtime& runtime,
                                              VaultHooks hooks = {});
  ~VaultManager();
  VaultManager(const VaultManager&) = delete;
  VaultManager& operator=(const VaultManager&) = delete;

  [[nodiscard]] const std::filesystem::path& data_dir() const;

  // The current state (for the engine's guard); progress of a conversion included.
  [[nodiscard]] VaultState state() const;
  [[nodiscard]] VaultStatus status() const;
  [[nodiscard]] bool is_set_up() const;

  // Creates vault.meta (refused with kOther "vault already set up" when it exists, even if it
  // appears meanwhile), keeps the master key in memory and sets the state unlocked. The
  // database and media stay plain until the first lock.
  [[nodiscard]] base::Task<VaultResult<void>> setup(std::string password);

  // Starts the lock conversion. The master key comes from memory; after a restart with an
  // unlocked vault memory is empty and the password is needed again: without one the answer is
  // kOther "master key not in memory", a wrong one kWrongPassword. Refused with kNotSetUp,
  // kAlreadyLocked, kOther "migration in progress", or the failure of a hook.
  [[nodiscard]] base::Task<VaultResult<void>> lock(std::optional<std::string> password = std::nullopt);

  // Checks the password, keeps the master key in memory and starts the unlock conversion.
  // Refused with kNotSetUp, kAlreadyUnlocked, kOther "migration in progress", kIo or kOther
  // "corrupt vault.meta: {}", kWrongPassword, kCrypto "invalid master key length".
  [[nodiscard]] base::Task<VaultResult<void>> unlock(std::string password);

  // Running counts of the media conversion (totals first, then one record per file).
  [[nodiscard]] base::WatchReceiver<MigrationProgress> subscribe_progress() const;

  // Waits until no conversion runs (at once when none does).
  [[nodiscard]] base::Task<void> wait_idle() const;
  // The same from a thread outside the runtime; false when the deadline passed first.
  bool wait_idle_blocking(base::Deadline deadline = base::kNoDeadline) const;

  // Asks a running conversion to stop after its current file (engine shutdown). The journal
  // and the marker stay, so the vault reads locked and the next unlock finishes the job.
  void request_stop();

 private:
  explicit VaultManager(std::shared_ptr<detail::VaultShared> shared);
  std::shared_ptr<detail::VaultShared> shared_;
};

}  // namespace glimmerbox::vault
