#include "glimmerbox/screen/screen_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/screen/capture_signals.h"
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
