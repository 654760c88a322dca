#include "glimmerbox/vault/vault_state.h"

#include <cmath>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/vault/file_format.h"
#include "glimmerbox/vault/vault_meta.h"

namespace glimmerbox::vault {

std::string_view VaultState::name() const {
  switch (kind) {
    case Kind::kNone:
      return "none";
    case Kind::kLocked:
      return "locked";
    case Kind::kUnlocked:
      return "unlocked";
    case Kind::kMigrating:
      return "migrating";
  }
  return "none";
}

std::string vault_status_json(const VaultStatus& status) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (status.state.kind == VaultState::Kind::kMigrating) {
    nlohmann::ordered_json progress = nullptr;
    if (std::isfinite(status.state.progress)) progress = static_cast<double>(status.state.progress);
    body["state"] = {{"migrating", {{"progress", progress}}}};
  } else {
    body["state"] = status.state.name();
  }
  body["set_up"] = status.set_up;
  if (status.migration_error) body["migration_error"] = *status.migration_error;
  return base::dump_json(body);
}

namespace {

// Whether the metadata of `path` can be read (a dangling link or a refused lookup count as
// absent).
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_vault_set_up(const std::filesystem::path& data_dir) { return metadata_readable(data_dir / kVaultMetaFileName); }

VaultState detect_vault_state(const std::filesystem::path& data_dir) {
  if (!is_vault_set_up(data_dir)) return VaultState::none();
  if (metadata_readable(data_dir / kLockedMarkerFileName)) return VaultState::locked();
  const VaultResult<bool> encrypted = is_vault_encrypted_file(data_dir / kDatabaseFileName);
  if (encrypted && *encrypted) return VaultState::locked();
  return VaultState::unlocked();
}

}  // namespace glimmerbox::vault
