#include "glimmerbox/screen/monitors.h"

#include <gtest/gtest.h>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/screen/capture_signals.h"
#include "glimmerbox/screen/fake_screen_source.h"

namespace glimmerbox::screen {
namespace {

using testing::fake_monitor;
using testing::FakeScreenSource;

TEST(MonitorStableId, NameSizeAndSignedPosition) {
  struct Case {
    MonitorData data;
    std::string expected;
  };
  const Case cases[] = {
      {{"", 1920, 1080, 0, 0, true}, "Display_1920x1080_0,0"},
      {{"", 1920, 1080, -1920, 0, false}, "Display_1920x1080_-1920,0"},
      {{"DELL U2720Q", 3840, 2160, 0, -2160, false}, "DELL U2720Q_3840x2160_0,-2160"},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor_stable_id(c.data), c.expected);
  EXPECT_EQ(monitor_not_found_error(7).message, "Monitor 7 not found");
}

class MonitorsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeScreenSource> fake_ = std::make_shared<FakeScreenSource>();
  base::Runtime runtime_;
};

TEST_F(MonitorsTest, ListingReplacesDescriptionsAndFailuresKeepThem) {
  fake_->set_monitors({fake_monitor(1, "A", 1920, 1080, 0, 0, true), fake_monitor(2, "B", 1280, 1024, 1920, 0)});
  auto listed = runtime_.block_on(try_list_monitors(fake_));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(monitor_descriptions(), (std::vector<std::string>{"Display 1 (1920x1080)", "Display 2 (1280x1024)"}));

  // Unplugged monitor: the next listing replaces the list with the shorter one.
  fake_->set_monitors({fake_monitor(1, "A", 1920, 1080, 0, 0, true)});
  EXPECT_EQ(runtime_.block_on(list_monitors(fake_)).size(), 1u);
  EXPECT_EQ(monitor_descriptions(), (std::vector<std::string>{"Display 1 (1920x1080)"}));

  fake_->set_monitors({});
  auto none = runtime_.block_on(try_list_monitors(fake_));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No monitors found");
  EXPECT_TRUE(runtime_.block_on(list_monitors(fake_)).empty());
  EXPECT_EQ(monitor_descriptions().size(), 1u);

  fake_->set_enumerate_error(base::Error(base::ErrorCode::kIo, "display gone"));
  auto failed = runtime_.block_on(try_list_monitors(fake_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "display gone");
  fake_->set_enumerate_error(base::Error(base::ErrorCode::kPermissionDenied, "no"));
  EXPECT_EQ(runtime_.block_on(try_list_monitors(fake_)).error().kind, MonitorListError::Kind::kPermissionDenied);

  fake_->set_enumerate_error(std::nullopt);
  fake_->set_throw_on_enumerate(true);
  auto panicked = runtime_.block_on(try_list_monitors(fake_));
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().text(), "Task panicked");
  EXPECT_FALSE(runtime_.block_on(find_monitor_by_id(fake_, 1)));
}

TEST_F(MonitorsTest, FindsByIdAndCapturesAfterLookingUpAgain) {
  fake_->set_monitors({fake_monitor(1, "A", 8, 6), fake_monitor(2, "B", 4, 2, 8, 0)});
  auto found = runtime_.block_on(find_monitor_by_id(fake_, 2));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data->name, "B");
  EXPECT_FALSE(runtime_.block_on(find_monitor_by_id(fake_, 3)));

  fake_->set_image(2, RgbaImage(4, 2, 9, 8, 7));
  auto captured = runtime_.block_on(capture_monitor_image(fake_, *found));
  ASSERT_TRUE(captured) << captured.error().message;
  EXPECT_EQ(captured->image, RgbaImage(4, 2, 9, 8, 7));
  EXPECT_GT(captured->duration.count(), 0);

  // Unplugged since the listing.
  fake_->set_monitors({fake_monitor(1, "A", 8, 6)});
  auto gone = runtime_.block_on(capture_monitor_image(fake_, *found));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "monitor capture failed: Monitor not found");

  // Being reconfigured: a zero-size mode never reaches the platform capture.
  const int captures = fake_->capture_count();
  fake_->set_monitors({fake_monitor(2, "B", 0, 1080)});
  auto zero = runtime_.block_on(capture_monitor_image(fake_, *found));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "monitor capture failed: Invalid monitor dimensions");
  EXPECT_EQ(fake_->capture_count(), captures);
}

TEST(CaptureSignals, TriggerNamesClockAndFeed) {
  using Kind = CaptureTrigger::Kind;
  const std::pair<CaptureTrigger, std::string_view> cases[] = {
      {CaptureTrigger::app_switch(""), "app_switch"}, {CaptureTrigger::window_focus("t"), "window_focus"},
      {CaptureTrigger::of(Kind::kClick), "click"},    {CaptureTrigger::of(Kind::kTypingPause), "typing_pause"},
      {CaptureTrigger::of(Kind::kScrollStop), "scroll_stop"}, {CaptureTrigger::of(Kind::kClipboard), "clipboard"},
      {CaptureTrigger::of(Kind::kVisualChange), "visual_change"}, {CaptureTrigger::of(Kind::kIdle), "idle"},
      {CaptureTrigger::of(Kind::kManual), "manual"},
  };
  for (const auto& [trigger, name] : cases) EXPECT_EQ(trigger.name(), name);
  EXPECT_EQ(CaptureTrigger::window_focus("Inbox").payload(), "Inbox");

  EXPECT_EQ(unix_ms_of(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(unix_ms_of(std::chrono::system_clock::time_point(std::chrono::milliseconds(1234))), 1234u);
  EXPECT_GT(now_unix_ms(), 1'700'000'000'000u);

  auto feed = ActivityFeed::create();
  EXPECT_EQ(feed->last_key_down_ms(), 0u);
  auto shared = feed;
  shared->record_key_down(42);
  EXPECT_EQ(feed->last_key_down_ms(), 42u);
  const CaptureConfig defaults;
  EXPECT_EQ(defaults.min_capture_interval_ms, 200u);
  EXPECT_EQ(defaults.visual_change_threshold, 0.05);
}

}  // namespace
}  // namespace glimmerbox::screen
