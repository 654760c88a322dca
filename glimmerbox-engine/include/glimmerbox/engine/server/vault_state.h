#pragma once
// The vault state as the server's vault gate reads it. The vault component owns the real state
// (and the key); until it runs, the server keeps the state it detected from the data folder at
// start in a VaultStateCell.

#include <filesystem>
#include <memory>
#include <mutex>

#include "glimmerbox/base/task.h"

namespace glimmerbox::vault {
struct VaultState;
}

namespace glimmerbox::engine::server {

enum class VaultState { kNone, kLocked, kUnlocked, kMigrating };

// Read afresh for every gated request. Thread-safe.
class VaultStateSource {
 public:
  virtual ~VaultStateSource() = default;
  // Waits while a lock or unlock holds the state for writing.
  virtual base::Task<VaultState> state() = 0;
};

// A state held in memory. Thread-safe; the mutex is held only to copy the value.
class VaultStateCell final : public VaultStateSource {
 public:
  explicit VaultStateCell(VaultState initial) : state_(initial) {}
  base::Task<VaultState> state() override;
  void set(VaultState state);

 private:
  std::mutex mutex_;
  VaultState state_;
};

// The gate's view of the vault component's state.
VaultState gate_state(const vault::VaultState& state);

// The state at start, as the vault component reads it from the files of `data_dir`.
VaultState detect_vault_state(const std::filesystem::path& data_dir);

}  // namespace glimmerbox::engine::server
