// libsecret behind credential_store.h.

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "glimmerbox/connect/credential_store.h"

namespace glimmerbox::connect {
namespace {

// Items carry the schema name, so lookups never match another program's entries.
const SecretSchema* credential_schema() {
  static const SecretSchema kSchema = {
      "app.glimmerbox.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

base::Error secret_error(std::string_view what, GError* error) {
  // The error text names the service's failure, never the secret.
  std::string message = "credential store: " + std::string(what) + " failed: " +
                        (error != nullptr ? error->message : "no answer from the Secret Service");
  if (error != nullptr) g_error_free(error);
  return base::Error(base::ErrorCode::kUnavailable, std::move(message));
}

// GLib starts a bus of its own (dbus-launch) when none is named: not for a credential lookup.
bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || *runtime_dir == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ec);
}

base::Error no_bus(std::string_view what) {
  return base::Error(base::ErrorCode::kUnavailable,
                     "credential store: " + std::string(what) + " failed: no session bus to reach a Secret Service");
}

class SecretServiceStore final : public CredentialStore {
 public:
  base::Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override {
    if (!session_bus_named()) return std::unexpected(no_bus("store"));
    const std::string s(service), a(account), value(secret);
    const std::string label = "Glimmerbox: " + s + " (" + a + ")";
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   value.c_str(), nullptr, &error, "service", s.c_str(), "account",
                                                   a.c_str(), nullptr);
    if (ok == FALSE) return std::unexpected(secret_error("store", error));
    return {};
  }

  base::Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override {
    if (!session_bus_named()) return std::unexpected(no_bus("lookup"));
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service", s.c_str(), "account",
                                               a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(secret_error("lookup", error));
    if (found == nullptr) return std::optional<std::string>();
    std::string value(found);
    secret_password_free(found);
    return std::optional<std::string>(std::move(value));
  }

  base::Result<void> remove(std::string_view service, std::string_view account) override {
    if (!session_bus_named()) return std::unexpected(no_bus("remove"));
    const std::string s(service), a(account);
    GError* error = nullptr;
    secret_password_clear_sync(credential_schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    if (error != nullptr) return std::unexpected(secret_error("remove", error));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace glimmerbox::connect
