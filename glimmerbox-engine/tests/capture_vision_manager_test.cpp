// The vision manager: which monitors are selected, one capture task per monitor through start,
// stop and the watcher, no task left running when two starts race, and the engine's vision task
// from start to shutdown.

#include "glimmerbox/engine/capture/vision_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "capture_support/capture_fixture.h"

namespace glimmerbox::engine::capture {
namespace {

using namespace std::chrono_literals;
using screen::testing::fake_monitor;

screen::MonitorData monitor_data(std::string name, std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y,
                                 bool primary) {
  return screen::MonitorData{std::move(name), w, h, x, y, primary};
}

TEST(ShouldRecordMonitor, SelectionTable) {
  const auto primary = monitor_data("", 1920, 1080, 0, 0, true);
  const auto moved = monitor_data("", 1920, 1080, 1920, 0, false);
  const auto other = monitor_data("Side", 1280, 1024, 3840, 0, false);
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool all;
    const screen::MonitorData* monitor;
    bool selected;
  };
  const Case cases[] = {
      {"empty_list_records_all", {}, false, &other, true},
      {"default_primary", {"default"}, false, &primary, true},
      {"default_not_secondary", {"default"}, false, &moved, false},
      {"exact_stable_id", {"Side_1280x1024_3840,0"}, false, &other, true},
      {"moved_monitor_still_matches", {"Display_1920x1080_0,0"}, false, &moved, true},
      {"no_match", {"Display_1920x1080_0,0"}, false, &other, false},
      {"all_monitors_wins", {"Nothing_1x1_0,0"}, true, &other, true},
  };
  for (const Case& c : cases) {
    VisionManagerOptions options;
    options.monitor_ids = c.ids;
    options.use_all_monitors = c.all;
    EXPECT_EQ(should_record_monitor(options, *c.monitor), c.selected) << c.name;
  }
}

class VisionManagerTest : public capture_test::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    screen_->set_monitors({fake_monitor(1, "Main", 64, 32, 0, 0, true), fake_monitor(2, "Side", 48, 32, 64, 0, false)});
  }
  void TearDown() override {
    runtime_.block_on(stop_monitor_watcher());
    CaptureFixture::TearDown();
  }

  std::shared_ptr<VisionManager> manager(VisionManagerOptions options = {}) {
    options.data_dir = dir_.string();
    options.loop_timing = CaptureLoopTiming{10ms, 300ms, 5000ms};
    options.watcher_interval = 20ms;
    options.observer = [this](std::uint32_t id, const CaptureEvent& e) {
      std::lock_guard lock(mutex_);
      if (e.startup) ++startups_[id];
    };
    return VisionManager::create(std::move(options), db_, runtime_, platform());
  }
  int startups(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    return startups_[id];
  }

  std::mutex mutex_;
  std::map<std::uint32_t, int> startups_;
};

TEST_F(VisionManagerTest, StartRecordsSelectedMonitorsOnceAndStopEndsThem) {
  VisionManagerOptions options;
  options.monitor_ids = {"default"};
  auto m = manager(options);
  EXPECT_EQ(m->status(), VisionManager::Status::kStopped);
  ASSERT_TRUE(runtime_.block_on(m->stop()).has_value());  // "already stopped"

  ASSERT_TRUE(runtime_.block_on(m->start()).has_value());
  EXPECT_EQ(m->status(), VisionManager::Status::kRunning);
  EXPECT_EQ(m->recording_monitors(), std::vector<std::uint32_t>{1});
  ASSERT_TRUE(runtime_.block_on(m->start()).has_value());  // already running: nothing new
  ASSERT_TRUE(runtime_.block_on(m->start_monitor(1)).has_value());  // already recording
  EXPECT_EQ(m->recording_monitors(), std::vector<std::uint32_t>{1});

  auto missing = runtime_.block_on(m->start_monitor(7));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Monitor 7 not found");

  ASSERT_TRUE(eventually([&] { return startups(1) == 1; }));
  ASSERT_TRUE(runtime_.block_on(m->shutdown()).has_value());
  EXPECT_EQ(m->status(), VisionManager::Status::kStopped);
  EXPECT_TRUE(m->recording_monitors().empty());
  // A snapshot exists for the one start-up frame, below <data_dir>/data.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames WHERE device_name = 'monitor_1'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames WHERE snapshot_path LIKE '" + dir_.string() + "/data/%'"), "1");
  ASSERT_TRUE(runtime_.block_on(m->stop_monitor(1)).has_value());  // not recording: fine
}

TEST_F(VisionManagerTest, RacingStartsLeaveOneTaskPerMonitor) {
  auto m = manager();
  // Both calls pass the "already recording" check before either stores its task; the task
  // that gets replaced must not keep capturing.
  auto a = runtime_.spawn([](std::shared_ptr<VisionManager> vm) -> base::Task<void> {
    (void)co_await vm->start_monitor(2);
  }(m));
  auto b = runtime_.spawn([](std::shared_ptr<VisionManager> vm) -> base::Task<void> {
    (void)co_await vm->start_monitor(2);
  }(m));
  ASSERT_TRUE(a.join_blocking(base::deadline_after(5s)));
  ASSERT_TRUE(b.join_blocking(base::deadline_after(5s)));
  EXPECT_EQ(m->recording_monitors(), std::vector<std::uint32_t>{2});
  ASSERT_TRUE(eventually([&] { return startups(2) >= 1; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(startups(2), 1);
  runtime_.block_on(m->stop_monitor(2));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(startups(2), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames WHERE device_name = 'monitor_2'"), "1");
}

TEST_F(VisionManagerTest, WatcherFollowsMonitorsComingAndGoing) {
  VisionManagerOptions options;
  options.monitor_ids = {"Main_64x32_0,0", "Extra_32x32_200,0"};
  auto m = manager(options);
  ASSERT_TRUE(runtime_.block_on(m->start()).has_value());
  ASSERT_TRUE(runtime_.block_on(start_monitor_watcher(m)).has_value());
  ASSERT_TRUE(runtime_.block_on(start_monitor_watcher(m)).has_value());  // replaces, never doubles
  EXPECT_TRUE(monitor_watcher_running());
  EXPECT_EQ(m->recording_monitors(), std::vector<std::uint32_t>{1});

  // A selected monitor is plugged in; the excluded one (Side) stays unrecorded.
  screen_->set_monitors({fake_monitor(1, "Main", 64, 32, 0, 0, true), fake_monitor(2, "Side", 48, 32, 64, 0, false),
                         fake_monitor(3, "Extra", 32, 32, 200, 0, false)});
  ASSERT_TRUE(eventually([&] { return m->recording_monitors() == std::vector<std::uint32_t>{1, 3}; }));

  // Unplugged: its task is stopped.
  screen_->set_monitors({fake_monitor(1, "Main", 64, 32, 0, 0, true)});
  ASSERT_TRUE(eventually([&] { return m->recording_monitors() == std::vector<std::uint32_t>{1}; }));

  // While the manager is stopped the watcher starts nothing.
  ASSERT_TRUE(runtime_.block_on(m->stop()).has_value());
  screen_->set_monitors({fake_monitor(1, "Main", 64, 32, 0, 0, true), fake_monitor(3, "Extra", 32, 32, 200, 0, false)});
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(m->recording_monitors().empty());

  runtime_.block_on(stop_monitor_watcher());
  EXPECT_TRUE(eventually([&] { return !monitor_watcher_running(); }));
}

TEST_F(VisionManagerTest, VisionTaskRunsFromStartToShutdown) {
  struct Shutdown {};
  base::BroadcastSender<Shutdown> shutdown(1);
  auto m = manager();
  auto task = runtime_.spawn(run_vision_manager_task(shutdown.subscribe(), m));
  ASSERT_TRUE(eventually([&] { return m->recording_monitors().size() == 2 && monitor_watcher_running(); }));
  shutdown.send(Shutdown{});
  ASSERT_TRUE(task.join_blocking(base::deadline_after(5s)));
  EXPECT_EQ(m->status(), VisionManager::Status::kStopped);
  EXPECT_TRUE(m->recording_monitors().empty());
  EXPECT_FALSE(monitor_watcher_running());
}

}  // namespace
}  // namespace glimmerbox::engine::capture
