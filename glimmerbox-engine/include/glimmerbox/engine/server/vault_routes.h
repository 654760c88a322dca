#pragma once
// The engine's vault routes and the vault gate's view of a running vault manager.
//
//   GET  /vault/status   the manager's status object
//   POST /vault/setup    body {"password": ...} (JSON body reader refusals before any vault step)
//   POST /vault/lock     no body, or {"password": ...} when the key is no longer in memory
//   POST /vault/unlock   body {"password": ...}
//
// The routes exist only when the host handed a vault::VaultManager to the router build; the
// manager answers every request (its own locking makes the routes thread-safe).

#include <memory>
#include <utility>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/vault_state.h"

namespace glimmerbox::vault {
class VaultManager;
}

namespace glimmerbox::engine::server {

class RouteRegistrar;

// The state of a vault manager as the vault gate reads it, afresh on every request.
// Thread-safe like the manager.
class VaultManagerStateSource final : public VaultStateSource {
 public:
  explicit VaultManagerStateSource(std::shared_ptr<vault::VaultManager> manager) : manager_(std::move(manager)) {}
  base::Task<VaultState> state() override;

 private:
  std::shared_ptr<vault::VaultManager> manager_;
};

// Registers the vault rows of the route table when the state holds a vault manager; without
// one it registers nothing.
[[nodiscard]] base::Result<void> register_vault_routes(RouteRegistrar& routes);

}  // namespace glimmerbox::engine::server
