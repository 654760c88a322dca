// The session's lock state over D-Bus.
//
// logind knows it for every session type as the session's LockedHint, which screen lockers set;
// desktops without logind (or a process outside any logind session) still offer
// org.freedesktop.ScreenSaver on the session bus, whose GetActive is true while the locker
// shows. Every call has a time limit; connections are made per poll so that a bus that
// restarts is picked up again.

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

#include "glimmerbox/screen/screen_lock.h"

namespace glimmerbox::screen {
namespace {

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

template <class T>
struct GRef {
  T* p = nullptr;
  ~GRef() {
    if (p != nullptr) g_object_unref(p);
  }
};

struct VariantRef {
  GVariant* p = nullptr;
  ~VariantRef() {
    if (p != nullptr) g_variant_unref(p);
  }
};

base::Result<GVariant*> call(GDBusConnection* bus, const char* service, const char* path, const char* interface,
                             const char* method, GVariant* args, const char* reply_type, int timeout_ms) {
  GErrorText error;
  GVariant* reply = g_dbus_connection_call_sync(bus, service, path, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                timeout_ms, nullptr, &error.error);
  if (reply == nullptr) return base::fail(base::ErrorCode::kUnavailable, std::string(method) + ": " + error.text());
  return reply;
}

class DbusLockStateSource final : public LockStateSource {
 public:
  explicit DbusLockStateSource(DbusLockOptions options) : options_(std::move(options)) {}

  base::Result<bool> is_locked() override {
    std::string errors;
    if (options_.use_logind) {
      auto locked = logind();
      if (locked) return *locked;
      errors = "logind: " + locked.error().message;
    }
    auto active = screensaver();
    if (active) return *active;
    return base::fail(base::ErrorCode::kUnavailable,
                      (errors.empty() ? "" : errors + "; ") + "screen saver: " + active.error().message);
  }

  std::string_view name() const override { return options_.use_logind ? "logind LockedHint" : "ScreenSaver"; }

 private:
  int timeout() const { return static_cast<int>(options_.call_timeout.count()); }

  // The process's shared connection to a message bus. GDBus makes such a connection raise
  // SIGTERM when the bus goes away, which would stop the whole engine; a lost bus only means
  // the lock state is unknown until the next poll finds a bus again (GDBus then connects anew).
  static GDBusConnection* shared_bus(GBusType type, GError** error) {
    GDBusConnection* bus = g_bus_get_sync(type, nullptr, error);
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
  }

  base::Result<bool> logind() {
    GErrorText error;
    GRef<GDBusConnection> bus{shared_bus(G_BUS_TYPE_SYSTEM, &error.error)};
    if (bus.p == nullptr) return base::fail(base::ErrorCode::kUnavailable, error.text());
    auto session = call(bus.p, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)", timeout());
    if (!session) {
      const char* id = std::getenv("XDG_SESSION_ID");
      if (id == nullptr) return base::fail(session.error());
      session = call(bus.p, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "GetSession", g_variant_new("(s)", id), "(o)", timeout());
      if (!session) return base::fail(session.error());
    }
    VariantRef session_reply{*session};
    const gchar* path = nullptr;
    g_variant_get(session_reply.p, "(&o)", &path);
    auto hint = call(bus.p, "org.freedesktop.login1", path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), "(v)", timeout());
    if (!hint) return base::fail(hint.error());
    VariantRef hint_reply{*hint};
    VariantRef value;
    g_variant_get(hint_reply.p, "(v)", &value.p);
    if (!g_variant_is_of_type(value.p, G_VARIANT_TYPE_BOOLEAN)) {
      return base::fail(base::ErrorCode::kUnavailable, "LockedHint is not a boolean");
    }
    return g_variant_get_boolean(value.p) != FALSE;
  }

  base::Result<bool> screensaver() {
    GErrorText error;
    GRef<GDBusConnection> bus;
    if (options_.session_bus_address) {
      bus.p = g_dbus_connection_new_for_address_sync(
          options_.session_bus_address->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error.error);
    } else {
      bus.p = shared_bus(G_BUS_TYPE_SESSION, &error.error);
    }
    if (bus.p == nullptr) return base::fail(base::ErrorCode::kUnavailable, error.text());
    auto active = call(bus.p, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                       "org.freedesktop.ScreenSaver", "GetActive", nullptr, "(b)", timeout());
    if (!active) return base::fail(active.error());
    VariantRef reply{*active};
    gboolean value = FALSE;
    g_variant_get(reply.p, "(b)", &value);
    return value != FALSE;
  }

  DbusLockOptions options_;
};

}  // namespace

std::shared_ptr<LockStateSource> make_dbus_lock_state_source(DbusLockOptions options) {
  return std::make_shared<DbusLockStateSource>(std::move(options));
}

}  // namespace glimmerbox::screen
