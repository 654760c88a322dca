#include "glimmerbox/screen/screen_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/screen/capture_signals.h"
#include "glimmerbox/screen/display_state.h"
#include "glimmerbox/screen/fake_platform.h"

namespace glimmerbox::screen {
namespace {

TEST(ScreenLockMonitor, FollowsTheSourceAndKeepsTheFlagWhenItFails) {
  auto source = std::make_shared<testing::FakeLockStateSource>();
  screen_locked().store(false);
  ScreenLockMonitor monitor(source);
  source->set(true);
  monitor.poll_once();
  EXPECT_TRUE(screen_locked().load());
  // The session bus went away: unknown is not unlocked.
  source->set(base::fail(base::ErrorCode::kUnavailable, "no bus"));
  monitor.poll_once();
  EXPECT_TRUE(screen_locked().load());
  source->set(false);
  monitor.poll_once();
  EXPECT_FALSE(screen_locked().load());
}

// Several X connections notice a lost server, each when it next talks to it. One that notices
// only after another has reconnected must not report the display lost again.
TEST(DisplayState, OnlyALossOfTheCurrentConnectionsCounts) {
  const std::uint64_t first = note_display_connected(":9");
  EXPECT_FALSE(display_lost());
  note_display_lost(":9", first);
  EXPECT_TRUE(display_lost());
  note_display_lost(":9", first);  // a second connection of the same server
  EXPECT_TRUE(display_lost());
  const std::uint64_t second = note_display_connected(":9");
  EXPECT_NE(second, first);
  EXPECT_FALSE(display_lost());
  note_display_lost(":9", first);  // late news of the old server
  EXPECT_FALSE(display_lost());
  EXPECT_EQ(note_display_connected(":9"), second) << "a further connection without a loss";
  note_display_lost(":9", second);
  EXPECT_TRUE(display_lost());
  (void)note_display_connected(":9");
  EXPECT_FALSE(display_lost());

  EXPECT_EQ(reconnect_backoff(0), std::chrono::seconds(1));
  EXPECT_EQ(reconnect_backoff(3), std::chrono::seconds(8));
  EXPECT_EQ(reconnect_backoff(5), std::chrono::seconds(30));
  EXPECT_EQ(reconnect_backoff(1000), std::chrono::seconds(30));
}

TEST(ScreenLockMonitorThread, PollsUntilDropped) {
  auto source = std::make_shared<testing::FakeLockStateSource>();
  screen_locked().store(false);
  source->set(true);
  {
    ScreenLockMonitorThread thread(source, std::chrono::milliseconds(10));
    const auto until = base::deadline_after(std::chrono::seconds(5));
    while (!screen_locked().load() && base::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(screen_locked().load());
  }
  const int polls = source->polls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source->polls(), polls);
  screen_locked().store(false);
}

TEST(DbusLockStateSource, FailsCleanlyWithoutAnyBus) {
  DbusLockOptions options;
  options.use_logind = false;
  options.session_bus_address = "unix:path=/nonexistent/bus";
  auto locked = make_dbus_lock_state_source(options)->is_locked();
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().message.find("screen saver"), std::string::npos) << locked.error().message;
}

}  // namespace
}  // namespace glimmerbox::screen
