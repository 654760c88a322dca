#include "glimmerbox/engine/server/vault_state.h"

#include "glimmerbox/vault/vault_state.h"

namespace glimmerbox::engine::server {

base::Task<VaultState> VaultStateCell::state() {
  std::lock_guard lock(mutex_);
  co_return state_;
}

void VaultStateCell::set(VaultState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

VaultState gate_state(const vault::VaultState& state) {
  switch (state.kind) {
    case vault::VaultState::Kind::kNone: return VaultState::kNone;
    case vault::VaultState::Kind::kLocked: return VaultState::kLocked;
    case vault::VaultState::Kind::kMigrating: return VaultState::kMigrating;
    case vault::VaultState::Kind::kUnlocked: break;
  }
  return VaultState::kUnlocked;
}

VaultState detect_vault_state(const std::filesystem::path& data_dir) {
  return gate_state(vault::detect_vault_state(data_dir));
}

}  // namespace glimmerbox::engine::server
