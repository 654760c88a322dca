// libsecret and libnotify behind desktop_services.h.

#include "glimmerbox/app/desktop_services.h"

#include <libnotify/notify.h>
#include <libsecret/secret.h>

#include <mutex>
#include <utility>

namespace glimmerbox::app {
namespace {

// Items carry the schema name, so lookups never match another program's entries.
const SecretSchema* schema() {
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

class SecretServiceStore final : public CredentialStore {
 public:
  base::Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string s(service), a(account), value(secret);
    const std::string label = "Glimmerbox: " + s + " (" + a + ")";
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (ok == FALSE) return std::unexpected(secret_error("store", error));
    return {};
  }

  base::Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                               nullptr);
    if (error != nullptr) return std::unexpected(secret_error("lookup", error));
    if (found == nullptr) return std::optional<std::string>();
    std::string value(found);
    secret_password_free(found);
    return std::optional<std::string>(std::move(value));
  }

  base::Result<void> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(secret_error("remove", error));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

base::Result<void> show_notification(const std::string& app_name, const std::string& summary, const std::string& body) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (notify_is_initted() == FALSE && notify_init(app_name.c_str()) == FALSE) {
    return base::fail(base::ErrorCode::kUnavailable, "notifications: cannot initialise libnotify");
  }
  NotifyNotification* notification = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown == FALSE) {
    std::string message = std::string("notifications: ") + (error != nullptr ? error->message : "no notification server");
    if (error != nullptr) g_error_free(error);
    return base::fail(base::ErrorCode::kUnavailable, std::move(message));
  }
  return {};
}

}  // namespace glimmerbox::app
