// The accessibility client's set-up beside a GLib loop on the default main context (GTK's, in
// the application): libatspi attaches its new connection to that context before the client
// moves it to its own, so the set-up pauses the loop's thread for that moment. The set-up must
// still succeed, the loop must go on at once afterwards, and the tree must read.

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "desktop_session.h"
#include "glimmerbox/a11y/accessibility_platform.h"

namespace glimmerbox::a11y {
namespace {

TEST_F(DesktopTest, ConnectingBesideALoopOnTheDefaultContextPausesItOnlyBriefly) {
  GMainContext* main = g_main_context_default();
  GMainLoop* loop = g_main_loop_new(main, FALSE);
  std::thread gtk_like([loop] { g_main_loop_run(loop); });
  // The loop owns the default context (as GTK's does for as long as it runs).
  for (int i = 0; i < 500 && !g_main_loop_is_running(loop); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(g_main_loop_is_running(loop));

  // A tick on the loop every 10 ms: the longest gap between two is how long it was held.
  struct Ticks {
    std::atomic<std::int64_t> last_us{g_get_monotonic_time()};
    std::atomic<std::int64_t> longest_gap_us{0};
  } ticks;
  GSource* tick = g_timeout_source_new(10);
  g_source_set_callback(
      tick,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Ticks*>(data);
        const std::int64_t now = g_get_monotonic_time();
        const std::int64_t gap = now - t->last_us.exchange(now);
        if (gap > t->longest_gap_us.load()) t->longest_gap_us.store(gap);
        return G_SOURCE_CONTINUE;
      },
      &ticks, nullptr);
  g_source_attach(tick, main);

  auto platform = make_atspi_platform();
  const base::Result<void> connected = connect_once_the_bus_is_up(*platform);
  ASSERT_TRUE(connected) << connected.error().message;
  const auto window = platform->foreground_window();
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(platform->read_element_tree(*window, 1000).has_value());

  // The loop ticks on after the set-up.
  const std::int64_t before = ticks.last_us.load();
  for (int i = 0; i < 200 && ticks.last_us.load() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(ticks.last_us.load(), before) << "the loop on the default context no longer runs";
  // Paused for the set-up's own messages only, not for the bus look-up (generous for a loaded
  // machine; the pause's own limit is 3 s).
  EXPECT_LT(ticks.longest_gap_us.load(), 2'500'000);

  g_source_destroy(tick);
  g_source_unref(tick);
  g_main_loop_quit(loop);
  gtk_like.join();
  g_main_loop_unref(loop);
  platform.reset();
}

// libatspi attaches the connection it opens to each application to the default context, where
// GTK's loop takes our replies off it (each read then waited 15 s for a reply) and dispatches it
// beside our calls: none of the client's connections may stay there.
TEST_F(DesktopTest, NoConnectionOfTheClientIsLeftOnTheDefaultContext) {
  auto platform = make_atspi_platform();
  const base::Result<void> connected = connect_once_the_bus_is_up(*platform);
  ASSERT_TRUE(connected) << connected.error().message;
  const auto window = platform->foreground_window();
  ASSERT_TRUE(window.has_value());
  // The connection to the window's application opens once its address has come, during one
  // of these reads.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(platform->read_element_tree(*window, 1000).has_value()) << "read " << i;
    platform->pump_events();
  }

  // No loop runs here: the test owns the default context and lists what it polls.
  GMainContext* main = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main));
  gint priority = 0;
  g_main_context_prepare(main, &priority);
  std::vector<GPollFD> fds(64);
  gint timeout = -1;
  const gint count = g_main_context_query(main, priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
  g_main_context_check(main, priority, fds.data(), std::min<gint>(count, static_cast<gint>(fds.size())));
  g_main_context_release(main);
  for (gint i = 0; i < std::min<gint>(count, static_cast<gint>(fds.size())); ++i) {
    struct stat st {};
    ASSERT_EQ(::fstat(fds[static_cast<std::size_t>(i)].fd, &st), 0);
    EXPECT_FALSE(S_ISSOCK(st.st_mode)) << "GLib's default context polls socket " << fds[static_cast<std::size_t>(i)].fd;
  }
  platform.reset();
}

}  // namespace
}  // namespace glimmerbox::a11y
