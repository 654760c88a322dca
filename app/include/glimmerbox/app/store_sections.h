#pragma once
// The smaller sections of store.bin: cloud sync (its password lives in the credential store,
// never in the file), calendar subscriptions and pipe-idea notifications.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/app/desktop_services.h"
#include "glimmerbox/base/json.h"

namespace glimmerbox::app {

// The credential entry of the sync password.
inline constexpr std::string_view kSyncCredentialService = "glimmerbox-cloud-sync";
inline constexpr std::string_view kSyncCredentialAccount = "sync-password";

struct CloudSyncSettingsStore {
  bool enabled = false;
  std::string encrypted_password;  // an older base64 copy of the password; always written empty
  static constexpr bool json_missing_uses_default = false;
  static constexpr auto json_fields = std::make_tuple(
      glimmerbox::base::json_field("enabled", &CloudSyncSettingsStore::enabled),
      glimmerbox::base::json_field("encrypted_password", &CloudSyncSettingsStore::encrypted_password));
};

// Puts `password` into the credential store (an empty one removes the entry), then writes
// {"enabled", "encrypted_password": ""} and saves. A refused password changes nothing.
[[nodiscard]] std::expected<void, std::string> save_cloud_sync(bool enabled, const std::string& password,
                                                              CredentialStore& credentials);
// The section (nothing when absent); `enabled` is required, `encrypted_password` optional.
[[nodiscard]] std::expected<std::optional<CloudSyncSettingsStore>, std::string> read_cloud_sync();
// The sync password: the credential entry when it holds one, else an older copy in the file
// (plain under the key "sync_password", or base64 in the section), which is then moved into the
// credential store and removed or blanked in the file (left there when the store refuses it). A credential store that is absent (null) or cannot be read counts as
// no entry; its failure is logged. Nothing when neither holds a password. Errors: "saved
// password is not valid base64", "saved password is not valid UTF-8", or the store's own.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> sync_password(CredentialStore* credentials);

struct IcsCalendarEntry {
  std::string name;
  std::string url;
  bool enabled = false;
  static constexpr auto json_fields = std::make_tuple(glimmerbox::base::json_field("name", &IcsCalendarEntry::name),
                                                      glimmerbox::base::json_field("url", &IcsCalendarEntry::url),
                                                      glimmerbox::base::json_field("enabled", &IcsCalendarEntry::enabled));
  friend bool operator==(const IcsCalendarEntry&, const IcsCalendarEntry&) = default;
};

struct IcsCalendarSettingsStore {
  std::vector<IcsCalendarEntry> entries;
  static constexpr auto json_fields = std::make_tuple(glimmerbox::base::json_field("entries", &IcsCalendarSettingsStore::entries));
};

struct PipeSuggestionsSettingsStore {
  bool enabled = false;
  std::uint32_t frequency_hours = 24;
  std::optional<std::string> last_shown_at;
  static constexpr bool json_missing_uses_default = true;
  static constexpr auto json_fields = std::make_tuple(
      glimmerbox::base::json_field("enabled", &PipeSuggestionsSettingsStore::enabled),
      glimmerbox::base::json_field("frequency_hours", &PipeSuggestionsSettingsStore::frequency_hours),
      glimmerbox::base::json_field("last_shown_at", &PipeSuggestionsSettingsStore::last_shown_at));
  friend bool operator==(const PipeSuggestionsSettingsStore&, const PipeSuggestionsSettingsStore&) = default;
};

// Nothing when absent or unreadable (silently: the stored value is left as it is).
[[nodiscard]] std::expected<std::optional<IcsCalendarSettingsStore>, std::string> read_ics_calendars();
[[nodiscard]] std::expected<void, std::string> save_ics_calendars(const IcsCalendarSettingsStore& record);
[[nodiscard]] std::expected<std::optional<PipeSuggestionsSettingsStore>, std::string> read_pipe_suggestions();
[[nodiscard]] std::expected<void, std::string> save_pipe_suggestions(const PipeSuggestionsSettingsStore& record);

}  // namespace glimmerbox::app
