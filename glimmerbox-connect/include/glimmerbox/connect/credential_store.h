#pragma once
// The user's credential store: secrets by (service, account) in the Secret Service (libsecret;
// gnome-keyring, KeePassXC, ...). Calls talk to the session bus and block until the service
// answers: make them from the blocking pool or a thread that may block.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::connect {

// Without a Secret Service every call fails with a clear error; nothing is ever kept in clear
// text instead. Errors name the operation and the service's failure, never the secret.
// Thread-safe.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  [[nodiscard]] virtual base::Result<void> store(std::string_view service, std::string_view account,
                                                 std::string_view secret) = 0;
  // Nothing when no such entry exists.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> load(std::string_view service,
                                                                      std::string_view account) = 0;
  // Removing an entry that does not exist succeeds.
  [[nodiscard]] virtual base::Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the session bus. When the process has no session bus at all (neither
// DBUS_SESSION_BUS_ADDRESS nor $XDG_RUNTIME_DIR/bus), calls fail at once instead of letting
// the bus library start a bus of its own.
[[nodiscard]] std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace glimmerbox::connect
