#pragma once
// The application's side of cloud sync: its state (this device's id, the user's switch, the
// outcome of the last manual sync and the shell's own sync client), the sync commands of the
// pages and the two start-up tasks that bring engine sync and the cloud archive back after a
// restart.
//
// The shell reaches the engine's sync only through the engine's interface (/sync/init,
// /sync/trigger, /sync/lock, /archive/init, /archive/configure, /data/delete-device); it talks to
// the sync service itself, through the manager in its SyncState, for the account's status, its
// devices and the deletion of cloud data. The sync password lives in the credential store
// (libsecret), never in store.bin; without a Secret Service init_sync still sets sync up for
// this run and then says that the password could not be kept. The password is never logged.
// Log target "brindlewood::sync".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/desktop_services.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/rw_lock.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/core/sync/sync_manager.h"

namespace glimmerbox::app {

// Thread-safe. The small fields sit under one mutex taken for a single read or write. The
// manager slot has an asynchronous read-write lock: commands that call the sync service hold it
// shared for the whole call, so a new manager (init_sync, the start-up) is stored only after
// them; wherever the slot and a small field are both needed the slot is taken first.
class SyncState {
 public:
  explicit SyncState(std::string machine_id) : machine_id_(std::move(machine_id)) {}

  [[nodiscard]] const std::string& machine_id() const { return machine_id_; }
  [[nodiscard]] bool enabled() const;
  void set_enabled(bool on);
  [[nodiscard]] bool is_syncing() const;
  void set_syncing(bool on);
  [[nodiscard]] std::optional<std::string> last_sync() const;   // RFC 3339, UTC
  void set_last_sync(std::optional<std::string> when);
  [[nodiscard]] std::optional<std::string> last_error() const;
  void set_last_error(std::optional<std::string> text);

  // `manager` is guarded by `manager_lock`; it goes from none to present and is then only replaced.
  base::RwLock manager_lock;
  std::shared_ptr<core::sync::SyncManager> manager;

 private:
  const std::string machine_id_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
  bool is_syncing_ = false;
  std::optional<std::string> last_sync_;
  std::optional<std::string> last_error_;
};

// This installation's id: the trimmed content of <data_dir>/machine_id, or a new random UUID
// (version 4, lower-case) written there. Never fails; a file that cannot be written still
// yields the new id.
[[nodiscard]] std::string get_or_create_machine_id(const std::filesystem::path& data_dir);

// The user's sync preferences, `sync_config` of store.bin.
struct CloudSyncConfig {
  bool enabled = false;
  std::uint32_t sync_interval_minutes = 5;
  bool sync_transcripts = true;
  bool sync_ocr = true;
  bool sync_audio = false;
  bool sync_frames = false;
  static constexpr auto json_fields = std::make_tuple(
      glimmerbox::base::json_field("enabled", &CloudSyncConfig::enabled),
      glimmerbox::base::json_field("syncIntervalMinutes", &CloudSyncConfig::sync_interval_minutes),
      glimmerbox::base::json_field("syncTranscripts", &CloudSyncConfig::sync_transcripts),
      glimmerbox::base::json_field("syncOcr", &CloudSyncConfig::sync_ocr),
      glimmerbox::base::json_field("syncAudio", &CloudSyncConfig::sync_audio),
      glimmerbox::base::json_field("syncFrames", &CloudSyncConfig::sync_frames));
  friend bool operator==(const CloudSyncConfig&, const CloudSyncConfig&) = default;
};

struct SyncServices {
  std::shared_ptr<SyncState> state;
  // Where the sync password's credential entry lives; null: nowhere (init_sync then says the
  // password could not be kept).
  std::shared_ptr<CredentialStore> credentials;
  // The engine's address, "http://localhost:<port>" (default: the port of the settings).
  std::function<std::string()> engine_url;
};

// The sync client's settings for this device: the service address of the build or of
// GLIMMERBOX_SYNC_API_URL, the host name as device name, "linux".
[[nodiscard]] core::sync::SyncClientConfig build_sync_client_config(std::string token, std::string machine_id);

// get_sync_status, set_sync_enabled, trigger_sync, get_sync_config, update_sync_config,
// get_sync_devices, remove_sync_device, delete_device_local_data, init_sync, lock_sync and
// delete_cloud_data.
void add_sync_commands(CommandDispatcher& dispatcher, SyncServices services);

// The start-up task of cloud sync: when `cloud_sync` says on, unlocks a manager for the signed-in
// account with the stored password, keeps it in the state and asks the engine to start its
// sync (/sync/init). Every outcome is a log line; nothing is retried.
[[nodiscard]] base::Task<void> cloud_sync_auto_start(SyncServices services);

// The start-up task of the cloud archive: when `cloud_archive` (or the older settings keys
// cloudArchiveEnabled and cloudArchiveRetentionDays, then moved into `cloud_archive`) says on,
// asks the engine to start it (/archive/init), re-enabling one already running (409 there).
// The request carries the sync password when one is kept (`credentials`, else the older copies
// in store.bin), so that the engine can unlock the account's keys when its sync is not running.
[[nodiscard]] base::Task<void> auto_start_cloud_archive(std::function<std::string()> engine_url,
                                                       std::shared_ptr<CredentialStore> credentials = nullptr);

// The settings section `cloud_archive`; `enabled` is required (checked by the reader),
// `retention_days` is 7 when missing.
struct CloudArchiveSettingsStore {
  bool enabled = false;
  std::uint32_t retention_days = 7;
  static constexpr bool json_missing_uses_default = true;
  static constexpr auto json_fields =
      std::make_tuple(glimmerbox::base::json_field("enabled", &CloudArchiveSettingsStore::enabled),
                      glimmerbox::base::json_field("retention_days", &CloudArchiveSettingsStore::retention_days));
};

}  // namespace glimmerbox::app

template <>
struct glimmerbox::base::JsonCodec<glimmerbox::app::CloudSyncConfig> {
  static nlohmann::ordered_json write(const glimmerbox::app::CloudSyncConfig& value);
  // An object with all six keys (any order, none twice, others ignored) or an array of six.
  static Result<glimmerbox::app::CloudSyncConfig> read(const nlohmann::ordered_json& json,
                                                       detail::JsonReadContext& context);
};
