#include "portal_screencast.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/screen/portal_request.h"

namespace glimmerbox::screen::portal {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// Where the portal keeps what a restore token names (one entry a token in the table
// "screencast"), as the portal's own backends and tools reach it.
constexpr const char* kPermissionStoreName = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kPermissionStorePath = "/org/freedesktop/impl/portal/PermissionStore";
constexpr const char* kPermissionStore = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kScreenCastTable = "screencast";
constexpr int kStoreCallTimeoutMs = 2000;
// A method call itself answers at once; only the Response of a request may wait on the user.
constexpr int kCallTimeoutMs = 10000;
// How long a failed start waits for the portal to close its session.
constexpr std::chrono::milliseconds kFailedSessionCloseWait{2000};
// Source types and cursor modes of the interface.
constexpr guint32 kMonitorSource = 1;
constexpr guint32 kCursorHidden = 1;
constexpr guint32 kCursorEmbedded = 2;
// Kept until the application revokes it, where the portal supports it (version 4).
constexpr guint32 kPersistUntilRevoked = 2;

constexpr std::string_view kPortalLog = "glimmerbox_screen::portal";

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() { g_clear_error(&error); }
  GError** out() { return &error; }
  std::string message() const { return error != nullptr ? error->message : "unknown error"; }
};

// Our own context is the thread-default one while a method runs, so that the signals we
// subscribe to are dispatched where we wait for them, and never on another main loop of the
// process (GTK's).
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

// The sentence for a user; the bus's own words go to the log.
std::string no_portal(const std::string& cause) {
  base::logger(kPortalLog)->warn("the screen-cast portal does not answer: {}", cause);
  return "no screen-cast portal answers on the session bus, so the screen cannot be recorded (xdg-desktop-portal "
         "and the desktop's portal backend are needed)";
}

}  // namespace

struct ScreenCastSession::Impl {
  // What a request's Response signal brought.
  struct Answer {
    bool done = false;
    guint32 code = 2;
    Variant results;
  };

  std::string address;
  GMainContext* context = g_main_context_new();
  GDBusConnection* bus = nullptr;
  std::string session_path;
  std::atomic<bool> cancelled{false};
  bool closed = false;
  bool portal_left = false;  // the portal's name lost its owner on the bus
  guint closed_subscription = 0;
  guint owner_subscription = 0;
  // The permission store's entry of the restore token handed to SelectSources, read before the
  // portal spends it: (permissions, data). Empty when no token was given or none was found.
  std::string kept_token;
  Variant kept_permissions;
  Variant kept_data;
  std::string token_prefix;
  unsigned next_token = 0;

  explicit Impl(std::string a) : address(std::move(a)) {
    std::random_device random;
    token_prefix = fmt::format("glimmerbox_{:08x}", random());
  }

  ~Impl() {
    if (bus != nullptr) {
      if (closed_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
      if (owner_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, owner_subscription);
      // A portal that left the bus took its sessions along; a call would only start it again.
      if (!session_path.empty() && !closed && !portal_left) {
        ErrorSlot error;
        GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, session_path.c_str(), kSession, "Close",
                                                      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                      error.out());
        if (reply != nullptr) g_variant_unref(reply);
      }
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_unref(context);
  }

  std::string token() { return fmt::format("{}_{}", token_prefix, next_token++); }

  // Runs our context until `done` holds, the session closes, the portal leaves or cancel().
  template <typename Done>
  void wait(Done done) {
    while (!done() && !closed && !portal_left && !cancelled.load()) g_main_context_iteration(context, TRUE);
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (g_strcmp0(name, kPortalName) == 0 && (new_owner == nullptr || *new_owner == '\0')) {
      static_cast<Impl*>(data)->portal_left = true;
    }
  }

  base::Result<void> connect() {
    ErrorSlot error;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out());
    if (bus == nullptr) {
      return base::fail(base::ErrorCode::kUnavailable,
                        no_portal(fmt::format("cannot connect to the session bus: {}", error.message())));
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Subscribed before anything is asked, so that a portal leaving during the handshake ends
    // its wait too.
    owner_subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kPortalName,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_owner_changed, this, nullptr);
    return {};
  }

  // The permission store's entry of `token`, or nothing (no store, no such entry).
  std::optional<std::pair<Variant, Variant>> stored_permission(const std::string& token) {
    ErrorSlot error;
    Variant reply(g_dbus_connection_call_sync(bus, kPermissionStoreName, kPermissionStorePath, kPermissionStore,
                                              "Lookup", g_variant_new("(ss)", kScreenCastTable, token.c_str()),
                                              G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE, kStoreCallTimeoutMs,
                                              nullptr, error.out()));
    if (!reply) return std::nullopt;
    GVariant* permissions = nullptr;
    GVariant* data = nullptr;
    g_variant_get(reply.get(), "(@a{sas}v)", &permissions, &data);
    return std::pair{Variant(permissions), Variant(data)};
  }

  // Read before SelectSources spends the token.
  void keep_permission(const std::string& token) {
    auto entry = stored_permission(token);
    if (!entry) return;
    kept_token = token;
    kept_permissions = std::move(entry->first);
    kept_data = std::move(entry->second);
  }

  // Runs our context for at most `limit`, or until the session closes, the portal leaves or
  // cancel().
  void wait_for_close(std::chrono::milliseconds limit) {
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(limit.count(), 1)));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
    wait([&] { return timed_out; });
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  // After a failed start: the entry the portal removed when it restored from the token goes
  // back, unchanged, so the token the caller keeps still names it. The portal removes it once
  // more as it closes the failed session, after its answer: put back before that, the entry
  // would be removed again (a loaded machine orders them so), and the next start would ask
  // the user. So the session is closed first: by the portal within a moment, else by us, and a
  // Close answered means the portal has sent its removal, which the store then takes first.
  void put_back_permission() {
    if (kept_token.empty() || bus == nullptr) return;
    if (!session_path.empty()) {
      wait_for_close(kFailedSessionCloseWait);
      if (!closed && !portal_left && !cancelled.load()) {
        ErrorSlot error;
        Variant reply(g_dbus_connection_call_sync(bus, kPortalName, session_path.c_str(), kSession, "Close", nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                  error.out()));
        closed = true;
      }
    }
    if (stored_permission(kept_token)) return;
    ErrorSlot error;
    Variant reply(g_dbus_connection_call_sync(
        bus, kPermissionStoreName, kPermissionStorePath, kPermissionStore, "Set",
        g_variant_new("(sbs@a{sas}@v)", kScreenCastTable, TRUE, kept_token.c_str(), kept_permissions.get(),
                      g_variant_new_variant(kept_data.get())),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kStoreCallTimeoutMs, nullptr, error.out()));
    if (!reply) {
      base::logger(kPortalLog)->warn("the kept screen-sharing permission is lost with the failed start: {}",
                                     error.message());
      return;
    }
    base::logger(kPortalLog)->info("the kept screen-sharing permission stays valid for the next start");
  }

  base::Result<guint32> property(const char* name) {
    ErrorSlot error;
    Variant reply(g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
    if (!reply) return base::fail(base::ErrorCode::kUnavailable, no_portal(error.message()));
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    Variant value(boxed);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
      return base::fail(base::ErrorCode::kUnavailable, no_portal(fmt::format("its {} is not a number", name)));
    }
    return g_variant_get_uint32(value.get());
  }

  // The object path on which the portal answers a request made with `token`.
  std::string request_path(const std::string& token) const {
    return portal_request_path(g_dbus_connection_get_unique_name(bus), token);
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    if (answer->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    answer->code = code;
    answer->results.reset(results);
    answer->done = true;
  }

  guint subscribe_response(const std::string& path, Answer& answer) {
    return g_dbus_connection_signal_subscribe(bus, kPortalName, kRequest, "Response", path.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_response, &answer, nullptr);
  }

  // One request: `method` with `arguments` (which end in the options holding `token`), then
  // its Response. The subscription is made before the call, so a quick answer is not missed.
  base::Result<Variant> request(const char* method, const std::string& token, GVariant* arguments) {
    Answer answer;
    std::string path = request_path(token);
    guint subscription = subscribe_response(path, answer);
    ErrorSlot error;
    Variant reply(g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kScreenCast, method, arguments,
                                              G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                              error.out()));
    if (!reply) {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      base::logger(kPortalLog)->warn("the screen-cast portal refused {}: {}", method, error.message());
      return base::fail(base::ErrorCode::kUnavailable,
                        "the desktop's screen-cast portal could not start screen sharing (its backend for this "
                        "desktop is not running, or failed), so the screen cannot be recorded");
    }
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    if (path != handle) {
      // Portals older than the request-path rule answer on a path of their own choosing.
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      path = handle;
      subscription = subscribe_response(path, answer);
    }
    wait([&] { return answer.done; });
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (!answer.done) {
      if (cancelled.load()) return base::fail(base::ErrorCode::kCancelled, "screen sharing request cancelled");
      if (portal_left) {
        return base::fail(base::ErrorCode::kUnavailable,
                          "the desktop's screen-cast portal left the session bus before it answered");
      }
      return base::fail(base::ErrorCode::kUnavailable, "the screen-cast session closed before the portal answered");
    }
    if (answer.code == 1) {
      return base::fail(base::ErrorCode::kPermissionDenied,
                        "screen sharing was refused in the desktop's dialog, so the screen is not recorded; it is "
                        "asked again when recording starts again");
    }
    if (answer.code != 0) {
      return base::fail(base::ErrorCode::kUnavailable,
                        fmt::format("the desktop's screen-cast portal could not share the screen (answer {} to {})",
                                    answer.code, method));
    }
    return std::move(answer.results);
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    static_cast<Impl*>(data)->closed = true;
  }

  base::Result<CastGrant> start(const std::string& restore_token) {
    if (auto connected = connect(); !connected) return base::fail(connected.error());
    auto version = property("version");
    if (!version) return base::fail(version.error());
    auto sources = property("AvailableSourceTypes");
    if (!sources) return base::fail(sources.error());
    if ((*sources & kMonitorSource) == 0) {
      return base::fail(base::ErrorCode::kUnavailable,
                        "the desktop's screen-cast portal cannot share monitors, so the screen cannot be recorded");
    }
    // Cursor modes came with version 2; the pointer is left out of frames as on X11.
    guint32 cursor_modes = 0;
    if (*version >= 2) {
      if (auto modes = property("AvailableCursorModes")) cursor_modes = *modes;
    }

    // 1. CreateSession.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    std::string token = this->token();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(this->token().c_str()));
    auto created = request("CreateSession", token, g_variant_new("(a{sv})", &options));
    if (!created) return base::fail(created.error());
    const gchar* session = nullptr;
    if (!g_variant_lookup(created->get(), "session_handle", "&s", &session) || session == nullptr) {
      return base::fail(base::ErrorCode::kUnavailable, "the screen-cast portal gave no session");
    }
    session_path = session;
    closed_subscription = g_dbus_connection_signal_subscribe(bus, kPortalName, kSession, "Closed",
                                                             session_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &Impl::on_closed, this, nullptr);

    // 2. SelectSources: every monitor the user picks.
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    token = this->token();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kMonitorSource));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    if ((cursor_modes & kCursorHidden) != 0) {
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
    } else if ((cursor_modes & kCursorEmbedded) != 0) {
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
    }
    if (*version >= 4) {
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (!restore_token.empty()) {
        keep_permission(restore_token);
        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore_token.c_str()));
      }
    }
    auto selected = request("SelectSources", token, g_variant_new("(oa{sv})", session_path.c_str(), &options));
    if (!selected) return base::fail(selected.error());

    // 3. Start: the dialog, unless the portal restored an earlier choice.
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    token = this->token();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto started = request("Start", token, g_variant_new("(osa{sv})", session_path.c_str(), "", &options));
    if (!started) return base::fail(started.error());
    CastGrant grant;
    if (Variant streams{g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"))}) {
      GVariantIter iter;
      g_variant_iter_init(&iter, streams.get());
      guint32 node = 0;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
        Variant owned(properties);
        CastStream stream;
        stream.node_id = node;
        g_variant_lookup(owned.get(), "position", "(ii)", &stream.x, &stream.y);
        g_variant_lookup(owned.get(), "size", "(ii)", &stream.width, &stream.height);
        grant.streams.push_back(stream);
      }
    }
    if (grant.streams.empty()) {
      return base::fail(base::ErrorCode::kUnavailable, "the screen-cast portal shared no monitor");
    }
    const gchar* next_token = nullptr;
    if (g_variant_lookup(started->get(), "restore_token", "&s", &next_token) && next_token != nullptr) {
      grant.restore_token = next_token;
    }

    // 4. The PipeWire connection the streams are read from.
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
    ErrorSlot error;
    GUnixFDList* fds = nullptr;
    Variant remote(g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_path.c_str(), &empty), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, error.out()));
    if (!remote) {
      return base::fail(base::ErrorCode::kUnavailable,
                        fmt::format("the screen-cast portal gave no PipeWire connection: {}", error.message()));
    }
    gint32 index = -1;
    g_variant_get(remote.get(), "(h)", &index);
    ErrorSlot fd_error;
    grant.pipewire_fd = fds != nullptr ? g_unix_fd_list_get(fds, index, fd_error.out()) : -1;
    if (fds != nullptr) g_object_unref(fds);
    if (grant.pipewire_fd < 0) {
      return base::fail(base::ErrorCode::kUnavailable,
                        fmt::format("the screen-cast portal gave no PipeWire connection: {}", fd_error.message()));
    }
    base::logger(kPortalLog)->info("screen cast started: {} stream(s), portal version {}{}", grant.streams.size(),
                                   *version, grant.restore_token.empty() ? "" : ", permission kept");
    return grant;
  }
};

ScreenCastSession::ScreenCastSession(std::string bus_address) : impl_(std::make_unique<Impl>(std::move(bus_address))) {}

ScreenCastSession::~ScreenCastSession() = default;

base::Result<CastGrant> ScreenCastSession::start(const std::string& restore_token) {
  ContextScope scope(impl_->context);
  auto grant = impl_->start(restore_token);
  if (!grant && grant.error().code != base::ErrorCode::kPermissionDenied) impl_->put_back_permission();
  return grant;
}

SessionEnd ScreenCastSession::wait_until_ended(const std::function<bool()>& stop, std::chrono::milliseconds check_every) {
  ContextScope scope(impl_->context);
  GSource* tick = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(check_every.count(), 1)));
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, impl_->context);
  bool stopped = false;
  impl_->wait([&] { return stopped = stop(); });
  g_source_destroy(tick);
  g_source_unref(tick);
  if (impl_->cancelled.load()) return SessionEnd::kCancelled;
  if (impl_->portal_left) return SessionEnd::kPortalLeft;
  if (impl_->closed) return SessionEnd::kClosed;
  return stopped ? SessionEnd::kStopped : SessionEnd::kCancelled;
}

void ScreenCastSession::cancel() {
  impl_->cancelled.store(true);
  g_main_context_wakeup(impl_->context);
}

}  // namespace glimmerbox::screen::portal
