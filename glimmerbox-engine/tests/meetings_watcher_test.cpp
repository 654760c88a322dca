// The meeting watcher on fake platforms: switches reach the detector, also for applications
// the UI recorder excludes, and a capture that cannot start is an error.

#include "glimmerbox/engine/meetings/meeting_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_accessibility_platform.h"
#include "fake_input_platform.h"
#include "glimmerbox/audio/meeting_detector.h"
#include "glimmerbox/test/manual_clock.h"

namespace glimmerbox::engine::meetings {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool becomes_true(Pred done) {
  for (auto waited = 0ms; waited < 5s; waited += 10ms) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(MeetingWatcherTest, SwitchesReachTheDetectorWhateverTheRecorderExcludes) {
  auto clock = std::make_shared<test::ManualClock>();
  auto detector = std::make_shared<audio::MeetingDetector>(clock);
  auto input = std::make_unique<a11y::testing::FakeInputPlatform>();
  a11y::testing::FakeInputPlatform& in = *input;
  in.set_app_name(10, "zoom");
  in.set_app_name(11, "KeePassXC");  // excluded by the recorder's defaults
  in.set_foreground(a11y::WindowRef{1, 10, "Zoom Meeting"});
  auto watcher =
      MeetingWatcher::start(detector, {std::move(input), std::make_unique<a11y::testing::FakeAccessibilityPlatform>()});
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message;

  ASSERT_TRUE(becomes_true([&] { return detector->is_in_meeting(); }));
  EXPECT_EQ(detector->meeting_source(), "zoom");

  // Until the switch away arrives the program counts as in front and the meeting never ends;
  // once it has arrived, 61 s later the grace period is over.
  in.set_foreground(a11y::WindowRef{2, 11, "Passwords"});
  EXPECT_TRUE(becomes_true([&] {
    clock->advance(61s);
    detector->check_grace_period();
    return !detector->is_in_meeting();
  })) << "the switch to an excluded application did not reach the detector";
  (*watcher)->stop();
}

TEST(MeetingWatcherTest, ACaptureThatCannotStartIsAnError) {
  auto detector = std::make_shared<audio::MeetingDetector>();
  auto watcher = MeetingWatcher::start(detector, {});
  ASSERT_FALSE(watcher.has_value());
  EXPECT_NE(watcher.error().message.find("needs an input"), std::string::npos) << watcher.error().message;
}

}  // namespace
}  // namespace glimmerbox::engine::meetings
