#pragma once
// The state of a vault as callers see it, and how it is read from the files of a data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox::vault {

inline constexpr std::string_view kLockedMarkerFileName = ".vault_locked";
inline constexpr std::string_view kLockedMarkerContent = "locked";
inline constexpr std::string_view kDatabaseFileName = "db.sqlite";
inline constexpr std::string_view kMediaFolderName = "data";

struct VaultState {
  enum class Kind { kNone, kLocked, kUnlocked, kMigrating };
  Kind kind = Kind::kNone;
  float progress = 0.0F;  // kMigrating only: fraction 0..1 of the media bytes converted

  static VaultState none() { return {Kind::kNone, 0.0F}; }
  static VaultState locked() { return {Kind::kLocked, 0.0F}; }
  static VaultState unlocked() { return {Kind::kUnlocked, 0.0F}; }
  static VaultState migrating(float fraction) { return {Kind::kMigrating, fraction}; }

  // "none", "locked", "unlocked" or "migrating".
  [[nodiscard]] std::string_view name() const;

  friend bool operator==(const VaultState&, const VaultState&) = default;
};

// What GET /vault/status reports.
struct VaultStatus {
  VaultState state;
  bool set_up = false;  // vault.meta exists
  // Set when the last lock or unlock left files unconverted (database or media), naming them;
  // cleared when the next conversion starts. The vault is then only partly in its state.
  std::optional<std::string> migration_error;
};

// The status as a JSON object: {"state": "locked" | {"migrating": {"progress": p}}, "set_up":
// bool} plus "migration_error" (text) only when there is one; a progress that is not finite is
// written as null.
[[nodiscard]] std::string vault_status_json(const VaultStatus& status);

// vault.meta exists (metadata of the path can be read).
[[nodiscard]] bool is_vault_set_up(const std::filesystem::path& data_dir);

// The state found in the files of `data_dir`: no vault.meta -> none; else the marker
// .vault_locked -> locked; else db.sqlite starting with the vault magic -> locked; else
// (db.sqlite missing, plain or unreadable) unlocked. A db.sqlite that SQLite holds open in this
// process (the engine's, or the application's engine beside the shell's commands) is plain and
// is not opened for the look: its close would drop SQLite's locks (is_vault_encrypted_file).
[[nodiscard]] VaultState detect_vault_state(const std::filesystem::path& data_dir);

}  // namespace glimmerbox::vault
