#pragma once
// The application's side of cloud sync: its state (this device's id, the user's switch, the
// outcome of the last manual sync) and the sync commands of the pages.
//
// This build has no cloud sync client: the state never holds an account session, so the
// commands that need one behave as "sync not set up in this run" (status without service
// figures, no devices, nothing to delete remotely), init_sync answers that the client is
// missing, and trigger_sync refuses. What needs no client works fully: the settings record
// `sync_config`, the switch, lock_sync (store, credential entry, the engine's /sync/lock) and
// deleting another device's local rows through the engine.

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

namespace glimmerbox::app {

// Thread-safe: each field under the one mutex, taken for one read or write.
class SyncState {
 public:
  explicit SyncState(std::string machine_id) : machine_id_(std::move(machine_id)) {}

  [[nodiscard]] const std::string& machine_id() const { return machine_id_; }
  [[nodiscard]] bool enabled() const;
  void set_enabled(bool on);
  [[nodiscard]] bool is_syncing() const;
  [[nodiscard]] std::optional<std::string> last_sync() const;   // RFC 3339, UTC
  [[nodiscard]] std::optional<std::string> last_error() const;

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
  // Where the sync password's credential entry lives; null: nothing to remove.
  std::shared_ptr<CredentialStore> credentials;
  // The engine's address, "http://localhost:<port>" (default: the port of the settings).
  std::function<std::string()> engine_url;
};

// get_sync_status, set_sync_enabled, trigger_sync, get_sync_config, update_sync_config,
// get_sync_devices, remove_sync_device, delete_device_local_data, init_sync, lock_sync and
// delete_cloud_data.
void add_sync_commands(CommandDispatcher& dispatcher, SyncServices services);

}  // namespace glimmerbox::app

template <>
struct glimmerbox::base::JsonCodec<glimmerbox::app::CloudSyncConfig> {
  static nlohmann::ordered_json write(const glimmerbox::app::CloudSyncConfig& value);
  // An object with all six keys (any order, none twice, others ignored) or an array of six.
  static Result<glimmerbox::app::CloudSyncConfig> read(const nlohmann::ordered_json& json,
                                                       detail::JsonReadContext& context);
};
