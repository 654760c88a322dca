#include "glimmerbox/app/portal_shortcuts.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <cstdlib>
#include <random>

#include "glimmerbox/base/log.h"
#include "glimmerbox/screen/portal_request.h"

namespace glimmerbox::app {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr int kCallTimeoutMs = 10000;

std::shared_ptr<spdlog::logger> portal_log() { return base::logger("brindlewood::shortcuts"); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string portal_trigger(const Accelerator& a) {
  std::string out;
  if (a.ctrl) out += "CTRL+";
  if (a.alt) out += "ALT+";
  if (a.shift) out += "SHIFT+";
  if (a.super) out += "LOGO+";
  // Key names are the keyboard's symbol names: letters and digits as they are, the rest named.
  static const std::pair<const char*, const char*> kNames[] = {
      {"space", "space"}, {"enter", "Return"}, {"tab", "Tab"},   {"escape", "Escape"},
      {"up", "Up"},       {"down", "Down"},    {"left", "Left"}, {"right", "Right"}};
  std::string key = a.key;
  for (const auto& [ours, symbol] : kNames) {
    if (key == ours) key = symbol;
  }
  if (key.size() >= 2 && key[0] == 'f') key = upper(key);  // F1 to F12
  return out + key;
}

struct PortalShortcuts::Impl {
  GDBusConnection* bus = nullptr;
  Pressed on_pressed;
  std::string session_path;
  guint activated_subscription = 0;
  guint response_subscription = 0;
  // Each bind gets a generation: an answer to an earlier one is not this one's.
  unsigned generation = 0;
  std::string token_prefix;
  unsigned next_token = 0;
  std::vector<PortalShortcut> wanted;
  std::optional<std::vector<std::string>> bound;
  std::optional<std::string> error;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl() {
    *alive = false;
    if (bus == nullptr) return;
    drop_response();
    close_session();
    if (activated_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, activated_subscription);
    g_object_unref(bus);
  }

  std::string token() { return fmt::format("{}_{}", token_prefix, next_token++); }

  std::string request_path(const std::string& token) const {
    return screen::portal_request_path(g_dbus_connection_get_unique_name(bus), token);
  }

  void drop_response() {
    if (response_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, response_subscription);
    response_subscription = 0;
  }

  void close_session() {
    if (session_path.empty()) return;
    g_dbus_connection_call(bus, kPortalName, session_path.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
    session_path.clear();
  }

  // The request's answer arrives as a Response signal on `path`; `step` runs with its code
  // and results, unless a later bind came first.
  using Step = void (*)(Impl&, guint32 code, GVariant* results);
  struct Waiting {
    Impl* impl;
    unsigned generation;
    Step step;
  };

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    const auto* waiting = static_cast<Waiting*>(data);
    Impl& impl = *waiting->impl;
    if (waiting->generation != impl.generation || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
      return;
    }
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    const Step step = waiting->step;
    impl.drop_response();  // frees `waiting`
    step(impl, code, results);
    g_variant_unref(results);
  }

  void request(const char* method, const std::string& token, GVariant* arguments, Step step) {
    drop_response();
    const std::string path = request_path(token);
    response_subscription = g_dbus_connection_signal_subscribe(
        bus, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_response, new Waiting{this, generation, step},
        [](gpointer data) { delete static_cast<Waiting*>(data); });
    struct Call {
      Impl* impl;
      std::shared_ptr<bool> alive;
      unsigned generation;
      std::string method;
    };
    g_dbus_connection_call(
        bus, kPortalName, kPortalPath, kShortcutsInterface, method, arguments, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            g_variant_unref(reply);
            return;
          }
          // A reply may come after the impl is gone: it is looked at only while it lives.
          if (*call->alive && call->generation == call->impl->generation) {
            call->impl->fail(fmt::format("the global-shortcuts portal refused {}: {}", call->method, error->message));
          }
          g_error_free(error);
        },
        new Call{this, alive, generation, method});
  }

  void fail(std::string message) {
    drop_response();
    error = std::move(message);
    bound.reset();
    portal_log()->warn("global shortcuts: {}", *error);
  }

  static void on_created(Impl& impl, guint32 code, GVariant* results) {
    const gchar* session = nullptr;
    if (code != 0 || !g_variant_lookup(results, "session_handle", "&s", &session) || session == nullptr) {
      impl.fail(fmt::format("the global-shortcuts portal made no session (answer {})", code));
      return;
    }
    impl.session_path = session;
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const PortalShortcut& s : impl.wanted) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(s.description.c_str()));
      g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(s.trigger.c_str()));
      g_variant_builder_add(&shortcuts, "(sa{sv})", s.id.c_str(), &properties);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string token = impl.token();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    impl.request("BindShortcuts", token,
                 g_variant_new("(oa(sa{sv})sa{sv})", impl.session_path.c_str(), &shortcuts, "", &options),
                 &Impl::on_bound);
  }

  static void on_bound(Impl& impl, guint32 code, GVariant* results) {
    if (code == 1) {
      impl.fail("the desktop's global shortcuts were refused in its dialog");
      return;
    }
    if (code != 0) {
      impl.fail(fmt::format("the global-shortcuts portal could not bind the shortcuts (answer {})", code));
      return;
    }
    std::vector<std::string> ids;
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (list != nullptr) {
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      const gchar* id = nullptr;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        ids.emplace_back(id);
        g_variant_unref(properties);
      }
      g_variant_unref(list);
    }
    impl.error.reset();
    impl.bound = std::move(ids);
    portal_log()->info("global shortcuts bound through the desktop's portal: {}", impl.bound->size());
  }

  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    auto& impl = *static_cast<Impl*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
    g_variant_unref(options);
    if (impl.session_path != session || !impl.on_pressed) return;
    impl.on_pressed(id);
  }
};

PortalShortcuts::PortalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PortalShortcuts::~PortalShortcuts() = default;

std::unique_ptr<PortalShortcuts> PortalShortcuts::connect(Pressed on_pressed, const std::string& bus_address) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  if (bus_address.empty()) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
  } else {
    bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (bus == nullptr) {
    portal_log()->info("no global-shortcuts portal: no session bus ({})", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The portal offers the interface when it has a backend for it; its version property says so.
  GVariant* version = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", kShortcutsInterface, "version"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
  if (version == nullptr) {
    portal_log()->info("the desktop has no global-shortcuts portal ({}); Settings > Shortcuts says how to bind the "
                       "desktop's own shortcuts",
                       error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    g_object_unref(bus);
    return nullptr;
  }
  g_variant_unref(version);
  auto impl = std::make_unique<Impl>();
  impl->bus = bus;
  impl->on_pressed = std::move(on_pressed);
  std::random_device random;
  impl->token_prefix = fmt::format("glimmerbox_{:08x}", random());
  impl->activated_subscription = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kShortcutsInterface, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &Impl::on_activated, impl.get(), nullptr);
  return std::unique_ptr<PortalShortcuts>(new PortalShortcuts(std::move(impl)));
}

void PortalShortcuts::bind(std::vector<PortalShortcut> shortcuts) {
  Impl& impl = *impl_;
  ++impl.generation;
  impl.drop_response();
  impl.close_session();
  impl.bound.reset();
  impl.error.reset();
  impl.wanted = std::move(shortcuts);
  if (impl.wanted.empty()) return;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  const std::string token = impl.token();
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(impl.token().c_str()));
  impl.request("CreateSession", token, g_variant_new("(a{sv})", &options), &Impl::on_created);
}

std::optional<std::vector<std::string>> PortalShortcuts::bound() const { return impl_->bound; }

std::optional<std::string> PortalShortcuts::last_error() const { return impl_->error; }

}  // namespace glimmerbox::app
