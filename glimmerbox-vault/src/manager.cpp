#include "glimmerbox/vault/manager.h"

#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/vault/crypto.h"
#include "glimmerbox/vault/file_format.h"
#include "glimmerbox/vault/vault_meta.h"
#include "posix_file.h"

namespace glimmerbox::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_vault::manager";

// Overwrites a password held in a coroutine frame when the request ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secure_wipe(text_.data(), text_.size()); }

 private:
  std::string& text_;
};

// The refusal for a request that finds the vault in `state` when it needed another one.
VaultError refusal(const VaultState& state) {
  switch (state.kind) {
    case VaultState::Kind::kNone:
      return VaultError::not_set_up();
    case VaultState::Kind::kLocked:
      return VaultError::already_locked();
    case VaultState::Kind::kUnlocked:
      return VaultError::already_unlocked();
    case VaultState::Kind::kMigrating:
      return VaultError::other("migration in progress");
  }
  return VaultError::other("migration in progress");
}

// Failures of one conversion, for the status: the conversion itself goes on past each of them.
struct FailureList {
  std::vector<std::string> entries;  // the first few, files or whole steps
  std::uint64_t files = 0;           // files left unconverted
  std::uint64_t listed_files = 0;    // of which named in entries

  // One file that failed ("<path>: <error>").
  void add_file(std::string entry) {
    ++files;
    if (entries.size() < kReportedFailures) {
      entries.push_back(std::move(entry));
      ++listed_files;
    }
  }
  // A step that failed as a whole (the media folder's worker), files unknown.
  void add_step(std::string entry) { entries.push_back(std::move(entry)); }
  void add_report(const MigrationReport& report) {
    files += report.failed;
    for (const std::string& f : report.failures) {
      if (entries.size() < kReportedFailures) {
        entries.push_back(f);
        ++listed_files;
      }
    }
  }
  [[nodiscard]] std::optional<std::string> summary(std::string_view conversion) const {
    if (entries.empty() && files == 0) return std::nullopt;
    std::string text = files > 0 ? fmt::format("{} incomplete, {} file{} not converted: ", conversion, files,
                                               files == 1 ? "" : "s")
                                 : fmt::format("{} incomplete: ", conversion);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) text += "; ";
      text += entries[i];
    }
    if (files > listed_files) text += fmt::format("; and {} more", files - listed_files);
    return text;
  }
};

VaultResult<void> write_marker(const fs::path& path) {
  // Durable before any file is touched: the marker is what makes a crashed lock read "locked".
  if (base::Result<void> written = base::replace_file(path, kLockedMarkerContent, 0600); !written) {
    return vault_fail(VaultError::io(written.error().message));
  }
  return {};
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

struct detail::VaultShared {
  fs::path data_dir;
  base::Runtime* runtime = nullptr;
  VaultHooks hooks;

  // The state; the progress fraction inside kMigrating is computed when read.
  mutable std::mutex state_mutex;
  VaultState state;
  std::optional<std::string> migration_error;

  // The master key while unlocked; its own lock, never held together with state_mutex.
  std::mutex key_mutex;
  std::optional<SecretKey> key;

  ProgressSender progress{MigrationProgress{}};

  // The running conversion and its stop request.
  mutable std::mutex task_mutex;
  base::TaskHandle task;
  std::stop_source stop;

  fs::path meta_path() const { return data_dir / kVaultMetaFileName; }
  fs::path marker_path() const { return data_dir / kLockedMarkerFileName; }
  fs::path db_path() const { return data_dir / kDatabaseFileName; }
  fs::path media_path() const { return data_dir / kMediaFolderName; }

  void put_key(SecretKey new_key) {
    std::lock_guard lock(key_mutex);
    key.reset();  // the old key's destructor overwrites it
    key.emplace(std::move(new_key));
  }

  std::optional<SecretKey> take_key() {
    std::lock_guard lock(key_mutex);
    std::optional<SecretKey> out = std::move(key);
    key.reset();
    return out;
  }

  // Tests the state and switches it to migrating in one step; the refusal otherwise.
  std::optional<VaultError> begin_migration(VaultState::Kind expected) {
    std::lock_guard lock(state_mutex);
    if (state.kind != expected) return refusal(state);
    state = VaultState::migrating(0.0F);
    migration_error.reset();
    progress.send(MigrationProgress{});
    return std::nullopt;
  }

  void finish_migration(VaultState final_state, std::optional<std::string> error) {
    std::lock_guard lock(state_mutex);
    state = final_state;
    migration_error = std::move(error);
  }

  std::stop_token start_task(base::Task<void> body, std::string name) {
    std::lock_guard lock(task_mutex);
    stop = std::stop_source();
    const std::stop_token token = stop.get_token();
    task = runtime->spawn(std::move(body), std::move(name));
    return token;
  }

  std::stop_token stop_token() const {
    std::lock_guard lock(task_mutex);
    return stop.get_token();
  }
};

namespace {

using SharedPtr = std::shared_ptr<detail::VaultShared>;

base::Task<VaultResult<void>> run_hook(const std::function<base::Task<base::Result<void>>()>& hook,
                                       std::string_view what) {
  if (!hook) co_return VaultResult<void>{};
  std::optional<base::Result<void>> result;
  std::exception_ptr error;
  try {
    result = co_await hook();
  } catch (...) {
    error = std::current_exception();
  }
  if (!result) co_return vault_fail(VaultError::other(fmt::format("failed to {}: {}", what, base::exception_text(error))));
  if (!*result) co_return vault_fail(VaultError::other(fmt::format("failed to {}: {}", what, result->error().message)));
  co_return VaultResult<void>{};
}

// The database files, then the media folder, in one direction; failures are collected, never
// fatal, so every file gets its chance.
base::Task<void> convert_all(SharedPtr s, MigrationDirection direction, const SecretKey& key, FailureList& failures) {
  auto log = base::logger(kLogTarget);
  const bool locking = direction == MigrationDirection::kLock;
  auto convert = [&key, locking](const fs::path& path) {
    return locking ? encrypt_file_in_place(path, key) : decrypt_file_in_place(path, key);
  };

  const fs::path db = s->db_path();
  if (co_await base::spawn_blocking([&] { return path_exists(db); })) {
    log->info(locking ? "encrypting db.sqlite..." : "decrypting db.sqlite...");
    VaultResult<bool> r = co_await base::spawn_blocking([&] { return convert(db); });
    if (!r) {
      log->error(fmt::runtime(locking ? "failed to encrypt db: {}" : "failed to decrypt db: {}"), r.error().message());
      failures.add_file(db.string() + ": " + r.error().message());
    }
  }
  for (std::string_view extension : {"sqlite-wal", "sqlite-shm"}) {
    fs::path side = db;
    side.replace_extension(extension);
    VaultResult<bool> r = co_await base::spawn_blocking([&]() -> VaultResult<bool> {
      if (!path_exists(side)) return false;
      return convert(side);
    });
    if (!r) {
      log->warn(fmt::runtime(locking ? "failed to encrypt {}: {}" : "failed to decrypt {}: {}"), side.string(),
                r.error().message());
      failures.add_file(side.string() + ": " + r.error().message());
    }
  }

  const fs::path media = s->media_path();
  if (co_await base::spawn_blocking([&] { return path_exists(media); })) {
    const std::stop_token stop = s->stop_token();
    // (An if, not a conditional expression: g++ 12 mishandles co_await inside ?:.)
    std::optional<VaultResult<MigrationReport>> report;
    if (locking) {
      report = co_await encrypt_data_dir(s->data_dir, media, key, s->progress, stop);
    } else {
      report = co_await decrypt_data_dir(s->data_dir, media, key, s->progress, stop);
    }
    if (!*report) {
      log->error(fmt::runtime(locking ? "failed to encrypt data dir: {}" : "failed to decrypt data dir: {}"),
                 report->error().message());
      failures.add_step(media.string() + ": " + report->error().message());
    } else {
      failures.add_report(**report);
    }
  }
}

// convert_all, with anything it throws counted as a failed step: the task must still reach its
// final state, or the vault would stay "migrating" for good. The key is wiped when it ends.
base::Task<void> convert_all_guarded(SharedPtr s, MigrationDirection direction, SecretKey key, FailureList& failures) {
  std::exception_ptr error;
  try {
    co_await convert_all(s, direction, key, failures);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) failures.add_step("conversion task: " + base::exception_text(error));
}

base::Task<void> run_lock(SharedPtr s, SecretKey key) {
  auto log = base::logger(kLogTarget);
  FailureList failures;
  const fs::path marker = s->marker_path();
  if (VaultResult<void> written = co_await base::spawn_blocking([&] { return write_marker(marker); }); !written) {
    log->warn("failed to write {}: {}", marker.string(), written.error().message());
  }
  co_await convert_all_guarded(s, MigrationDirection::kLock, std::move(key), failures);
  std::optional<std::string> summary = failures.summary("lock");
  if (summary) log->error("{}", *summary);
  s->finish_migration(VaultState::locked(), std::move(summary));
  log->info("vault locked");
}

base::Task<void> run_after_unlock(const SharedPtr& s) {
  if (!s->hooks.after_unlock) co_return;
  std::exception_ptr hook_error;
  try {
    co_await s->hooks.after_unlock();
  } catch (...) {
    hook_error = std::current_exception();
  }
  if (hook_error) base::report_panic("vault after_unlock hook", hook_error);
}

base::Task<void> run_unlock(SharedPtr s, SecretKey key) {
  auto log = base::logger(kLogTarget);
  FailureList failures;
  co_await convert_all_guarded(s, MigrationDirection::kUnlock, std::move(key), failures);
  const fs::path marker = s->marker_path();
  co_await base::spawn_blocking([&] {
    std::error_code ignored;
    fs::remove(marker, ignored);
  });
  std::optional<std::string> summary = failures.summary("unlock");
  if (summary) log->error("{}", *summary);
  s->finish_migration(VaultState::unlocked(), std::move(summary));
  log->info("vault unlocked");
  co_await run_after_unlock(s);
}

}  // namespace

VaultManager::VaultManager(std::shared_ptr<detail::VaultShared> shared) : shared_(std::move(shared)) {}
VaultManager::~VaultManager() = default;

std::shared_ptr<VaultManager> VaultManager::create(fs::path data_dir, base::Runtime& runtime, VaultHooks hooks) {
  auto shared = std::make_shared<detail::VaultShared>();
  std::error_code ec;
  fs::path absolute = fs::absolute(data_dir, ec);
  shared->data_dir = ec ? std::move(data_dir) : absolute.lexically_normal();
  shared->runtime = &runtime;
  shared->hooks = std::move(hooks);
  shared->state = detect_vault_state(shared->data_dir);
  if (path_exists(shared->data_dir / kJournalFileName)) {
    base::logger(kLogTarget)
        ->warn("an interrupted vault conversion was found (state {}); unlock finishes restoring the files",
               shared->state.name());
  }
  return std::shared_ptr<VaultManager>(new VaultManager(std::move(shared)));
}

const fs::path& VaultManager::data_dir() const { return shared_->data_dir; }

VaultState VaultManager::state() const {
  VaultState state;
  {
    std::lock_guard lock(shared_->state_mutex);
    state = shared_->state;
  }
  if (state.kind == VaultState::Kind::kMigrating) {
    const MigrationProgress p = shared_->progress.borrow();
    if (p.total_bytes > 0) {
      state.progress = static_cast<float>(static_cast<double>(p.done_bytes) / static_cast<double>(p.total_bytes));
    } else if (p.total_files > 0) {
      state.progress = static_cast<float>(static_cast<double>(p.done_files) / static_cast<double>(p.total_files));
    }
  }
  return state;
}

VaultStatus VaultManager::status() const {
  VaultStatus status;
  status.state = state();
  status.set_up = is_set_up();
  std::lock_guard lock(shared_->state_mutex);
  status.migration_error = shared_->migration_error;
  return status;
}

bool VaultManager::is_set_up() const { return is_vault_set_up(shared_->data_dir); }

base::Task<VaultResult<void>> VaultManager::setup(std::string password) {
  const WipeOnExit wipe(password);
  SharedPtr s = shared_;
  if (is_vault_set_up(s->data_dir)) co_return vault_fail(VaultError::other("vault already set up"));
  VaultResult<KeyMaterial> material = co_await base::spawn_blocking([&] { return create_key_material(password); });
  if (!material) co_return vault_fail(std::move(material.error()));
  const fs::path meta = s->meta_path();
  VaultResult<void> created = co_await base::spawn_blocking([&] { return create_vault_meta(meta, material->meta); });
  if (!created) co_return vault_fail(std::move(created.error()));
  s->put_key(std::move(material->master_key));
  s->finish_migration(VaultState::unlocked(), std::nullopt);
  base::logger(kLogTarget)->info("vault setup complete");
  co_return VaultResult<void>{};
}

base::Task<VaultResult<void>> VaultManager::lock(std::optional<std::string> password) {
  std::string no_password;
  const WipeOnExit wipe(password ? *password : no_password);
  SharedPtr s = shared_;
  {
    std::lock_guard lock(s->state_mutex);
    if (s->state.kind != VaultState::Kind::kUnlocked) co_return vault_fail(refusal(s->state));
  }
  std::optional<SecretKey> key = s->take_key();
  if (!key) {
    // After a restart the key is no longer in memory; the password brings it back.
    if (!password) co_return vault_fail(VaultError::other("master key not in memory"));
    const fs::path meta_path = s->meta_path();
    VaultResult<VaultMeta> meta = co_await base::spawn_blocking([&] { return read_vault_meta(meta_path); });
    if (!meta) co_return vault_fail(std::move(meta.error()));
    VaultResult<SecretKey> unwrapped = co_await base::spawn_blocking([&] { return unwrap_master_key(*meta, *password); });
    if (!unwrapped) co_return vault_fail(std::move(unwrapped.error()));
    key.emplace(std::move(*unwrapped));
  }
  if (std::optional<VaultError> refused = s->begin_migration(VaultState::Kind::kUnlocked)) {
    co_return vault_fail(std::move(*refused));
  }

  // Nothing may write the database or the media folder while they are converted.
  VaultResult<void> hooked = co_await run_hook(s->hooks.stop_capture, "stop capture");
  if (hooked) hooked = co_await run_hook(s->hooks.close_database, "close database");
  if (!hooked) {
    s->put_key(std::move(*key));
    s->finish_migration(VaultState::unlocked(), std::nullopt);
    base::logger(kLogTarget)->error("vault lock refused: {}", hooked.error().message());
    // Capture stopped, and the database may be closed: the engine starts again on it.
    co_await run_after_unlock(s);
    co_return vault_fail(std::move(hooked.error()));
  }
  s->start_task(run_lock(s, std::move(*key)), "vault lock");
  co_return VaultResult<void>{};
}

base::Task<VaultResult<void>> VaultManager::unlock(std::string password) {
  const WipeOnExit wipe(password);
  SharedPtr s = shared_;
  {
    std::lock_guard lock(s->state_mutex);
    if (s->state.kind != VaultState::Kind::kLocked) co_return vault_fail(refusal(s->state));
  }
  const fs::path meta_path = s->meta_path();
  VaultResult<VaultMeta> meta = co_await base::spawn_blocking([&] { return read_vault_meta(meta_path); });
  if (!meta) co_return vault_fail(std::move(meta.error()));
  VaultResult<SecretKey> key = co_await base::spawn_blocking([&] { return unwrap_master_key(*meta, password); });
  if (!key) co_return vault_fail(std::move(key.error()));
  s->put_key(key->clone());
  if (std::optional<VaultError> refused = s->begin_migration(VaultState::Kind::kLocked)) {
    co_return vault_fail(std::move(*refused));
  }
  s->start_task(run_unlock(s, std::move(*key)), "vault unlock");
  co_return VaultResult<void>{};
}

base::WatchReceiver<MigrationProgress> VaultManager::subscribe_progress() const { return shared_->progress.subscribe(); }

base::Task<void> VaultManager::wait_idle() const {
  base::TaskHandle task;
  {
    std::lock_guard lock(shared_->task_mutex);
    task = shared_->task;
  }
  if (task.valid()) co_await task.join();
}

bool VaultManager::wait_idle_blocking(base::Deadline deadline) const {
  base::TaskHandle task;
  {
    std::lock_guard lock(shared_->task_mutex);
    task = shared_->task;
  }
  return !task.valid() || task.join_blocking(deadline);
}

void VaultManager::request_stop() {
  std::lock_guard lock(shared_->task_mutex);
  shared_->stop.request_stop();
}

}  // namespace glimmerbox::vault
