// The lock state over a private session bus, from a stand-in screen saver service that the
// test serves itself.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/xvfb_display.h"
#include "glimmerbox/screen/capture_signals.h"
#include "glimmerbox/screen/screen_lock.h"

namespace glimmerbox::screen {
namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='GetActive'><arg type='b' direction='out'/></method>"
    "</interface></node>";

// org.freedesktop.ScreenSaver on its own thread and main loop; GetActive answers `active`.
class FakeScreenSaverService {
 public:
  explicit FakeScreenSaverService(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(context_);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer self) {
            const bool active = static_cast<FakeScreenSaverService*>(self)->active.load();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", active ? TRUE : FALSE));
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/ScreenSaver", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      ready = true;
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  ~FakeScreenSaverService() {
    if (loop_ != nullptr) {
      g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    if (thread_.joinable()) thread_.join();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  std::atomic<bool> active{false};

 private:
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

TEST(DbusLockStateSource, ReadsTheScreenSaverOnTheSessionBus) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon");
  auto bus = test::DbusSessionBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  DbusLockOptions options;
  options.use_logind = false;
  options.session_bus_address = (*bus)->address();
  auto source = make_dbus_lock_state_source(options);

  // Nobody owns the name yet: unknown, not unlocked.
  EXPECT_FALSE(source->is_locked());

  FakeScreenSaverService service((*bus)->address());
  auto unlocked = source->is_locked();
  ASSERT_TRUE(unlocked) << unlocked.error().message;
  EXPECT_FALSE(*unlocked);

  service.active = true;
  screen_locked().store(false);
  ScreenLockMonitor monitor(source);
  monitor.poll_once();
  EXPECT_TRUE(screen_locked().load());
  service.active = false;
  monitor.poll_once();
  EXPECT_FALSE(screen_locked().load());
}

}  // namespace
}  // namespace glimmerbox::screen
