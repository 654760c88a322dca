// The tray as a StatusNotifierItem of our own over GDBus, with its menu served by
// libdbusmenu-glib. We do not use an indicator library: those open the menu on a left click and
// never report one, while the application shows its home window on a left click (Activate) and
// keeps the menu for the right one.
//
// Everything runs on the thread default GLib context (the shell's main loop): property reads,
// method calls and the menu's item-activated signal arrive there.

#include "glimmerbox/app/status_notifier_tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "glimmerbox/base/log.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kStatusNotifierTrayLogTarget = "glimmerbox_app::tray";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long the item waits for its menu to reach the bus: 250 tries, 5 s in all.
constexpr int kMenuProbeLimit = 250;
constexpr guint kMenuProbeIntervalMs = 20;

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

std::atomic<int> g_item_count{0};

class StatusNotifierTray final : public Tray {
 public:
  StatusNotifierTray(GDBusConnection* bus, std::string id, std::string title)
      : bus_(bus), id_(std::move(id)), title_(std::move(title)) {
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_item_count);
  }

  base::Result<void> start() {
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node_ == nullptr) return take_error("tray interface", error);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierTray::on_method, &StatusNotifierTray::on_property,
                                                nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable, this, nullptr, &error);
    if (object_id_ == 0) return take_error("register " + std::string(kItemPath), error);
    // The menu server exports its object later, from the main loop. A panel that found the item
    // before that would read no menu, so the item's name is taken (and the watcher told) only
    // once the menu answers on the bus.
    menu_server_ = dbusmenu_server_new(kMenuPath);
    set_menu({});
    probe_cancel_ = g_cancellable_new();
    probe_menu();
    return {};
  }

  ~StatusNotifierTray() override {
    if (probe_cancel_ != nullptr) {
      g_cancellable_cancel(probe_cancel_);
      g_object_unref(probe_cancel_);
    }
    if (retry_id_ != 0) g_source_remove(retry_id_);
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (name_id_ != 0) g_bus_unown_name(name_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    if (menu_server_ != nullptr) g_object_unref(menu_server_);
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }

  const std::string& id() const override { return id_; }

  base::Result<void> set_icon(const RgbaImage& image) override {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
      return base::fail(base::ErrorCode::kInvalidInput, "tray icon: pixel data does not match its size");
    }
    // The item's pixmaps are ARGB32 in network byte order.
    argb_.resize(image.pixels.size());
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      argb_[i] = image.pixels[i + 3];
      argb_[i + 1] = image.pixels[i];
      argb_[i + 2] = image.pixels[i + 1];
      argb_[i + 3] = image.pixels[i + 2];
    }
    icon_width_ = image.width;
    icon_height_ = image.height;
    emit("NewIcon");
    return {};
  }

  void set_tooltip(const std::string& text) override {
    tooltip_ = text;
    emit("NewToolTip");
  }

  void set_menu(const std::vector<TrayMenuItem>& items) override {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    append_items(root, items);
    dbusmenu_server_set_root(menu_server_, root);
    g_object_unref(root);
  }

  void on_activate(std::function<void()> handler) override { activate_ = std::move(handler); }
  void on_menu_item(std::function<void(const std::string& id)> handler) override { menu_item_ = std::move(handler); }

 private:
  static base::Result<void> take_error(const std::string& what, GError* error) {
    std::string message = what + ": " + (error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return base::fail(base::ErrorCode::kUnavailable, std::move(message));
  }

  // Asks our own connection what /MenuBar holds; the answer comes back through the main loop.
  void probe_menu() {
    g_dbus_connection_call(bus_, g_dbus_connection_get_unique_name(bus_), kMenuPath,
                           "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, 2000, probe_cancel_, &StatusNotifierTray::on_probe, this);
  }

  static void on_probe(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);  // the tray is gone
      return;
    }
    auto* self = static_cast<StatusNotifierTray*>(data);
    bool ready = false;
    if (reply != nullptr) {
      const gchar* xml = nullptr;
      g_variant_get(reply, "(&s)", &xml);
      ready = xml != nullptr && std::strstr(xml, "com.canonical.dbusmenu") != nullptr;
      g_variant_unref(reply);
    }
    if (error != nullptr) g_error_free(error);
    if (ready || ++self->probes_ >= kMenuProbeLimit) {
      if (!ready) base::logger(kStatusNotifierTrayLogTarget)->warn("the tray menu is not on the bus yet; showing the item anyway");
      self->publish();
      return;
    }
    self->retry_id_ = g_timeout_add(kMenuProbeIntervalMs, &StatusNotifierTray::on_retry, self);
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    self->retry_id_ = 0;
    self->probe_menu();
    return G_SOURCE_REMOVE;
  }

  void publish() {
    name_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                            nullptr, nullptr);
    // The panel's watcher may come (and come back) at any time: register with each one.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &StatusNotifierTray::on_watcher, nullptr, this, nullptr);
  }

  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  }

  void append_items(DbusmenuMenuitem* parent, const std::vector<TrayMenuItem>& items) {
    for (const TrayMenuItem& item : items) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      if (item.separator) {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
        dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled ? TRUE : FALSE);
        if (!item.shortcut.empty()) {
          // The protocol's accelerator hint: an array of key combinations, each an array of
          // modifier names followed by the key.
          GVariantBuilder keys;
          g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
          for (const std::string& key : item.shortcut) g_variant_builder_add(&keys, "s", key.c_str());
          GVariantBuilder combinations;
          g_variant_builder_init(&combinations, G_VARIANT_TYPE("aas"));
          g_variant_builder_add_value(&combinations, g_variant_builder_end(&keys));
          dbusmenu_menuitem_property_set_variant(entry, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                                 g_variant_builder_end(&combinations));
        }
        // The id travels with the entry and comes back with its click.
        g_object_set_data_full(G_OBJECT(entry), "glimmerbox-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&StatusNotifierTray::on_item), this);
      }
      if (!item.children.empty()) append_items(entry, item.children);
      dbusmenu_menuitem_child_append(parent, entry);
      g_object_unref(entry);
    }
  }

  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (!argb_.empty()) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
      g_variant_builder_add(&builder, "(ii@ay)", icon_width_, icon_height_, bytes);
    }
    return g_variant_builder_end(&builder);
  }

  static void on_item(DbusmenuMenuitem* entry, guint /*timestamp*/, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "glimmerbox-id"));
    if (self->menu_item_ && id != nullptr) self->menu_item_(id);
  }

  static void on_watcher(GDBusConnection* bus, const gchar* /*name*/, const gchar* /*owner*/, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           nullptr, nullptr);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A left click. The right click is the host's: it shows the menu from /MenuBar itself.
    if (g_strcmp0(method, "Activate") == 0 && self->activate_) self->activate_();
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const std::string_view p(name);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id_.c_str());
    if (p == "Title") return g_variant_new_string(self->title_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return self->pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->title_.c_str(), self->tooltip_.c_str());
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon and movie names: we send pixmaps only
  }

  GDBusConnection* bus_;
  std::string id_;
  std::string title_;
  std::string bus_name_;
  std::string tooltip_;
  std::vector<std::uint8_t> argb_;
  int icon_width_ = 0;
  int icon_height_ = 0;
  GDBusNodeInfo* node_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  GCancellable* probe_cancel_ = nullptr;
  guint retry_id_ = 0;
  int probes_ = 0;
  std::function<void()> activate_;
  std::function<void(const std::string&)> menu_item_;
};

}  // namespace

base::Result<std::unique_ptr<Tray>> make_status_notifier_tray(std::string id, std::string title) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string message = std::string("failed to reach the session bus: ") + (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return base::fail(base::ErrorCode::kUnavailable, std::move(message));
  }
  auto tray = std::make_unique<StatusNotifierTray>(bus, std::move(id), std::move(title));
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  base::logger(kStatusNotifierTrayLogTarget)->info("tray item exported on the session bus");
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace glimmerbox::app
