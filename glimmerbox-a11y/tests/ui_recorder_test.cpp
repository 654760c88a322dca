// The UI recorder: row conversion, triggers, batching, back-off and the session end, with a
// recording batch writer, and once against a real migrated database.

#include "glimmerbox/a11y/ui_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fake_accessibility_platform.h"
#include "fake_input_platform.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::a11y {
namespace {

using namespace std::chrono_literals;

UiEvent event_of(UiEventData data) {
  UiEvent e;
  e.data = std::move(data);
  e.timestamp = base::now_utc();
  return e;
}

base::Task<void> no_wait() { co_return; }
base::Task<base::Result<std::uint64_t>> written(std::uint64_t n) { co_return n; }
base::Task<base::Result<std::uint64_t>> refused() {
  co_return base::fail(base::ErrorCode::kBusy, "database is locked");
}

TEST(UiEventRowTest, ConvertsEachKind) {
  UiEvent focus = event_of(UiWindowFocus{"editor", std::nullopt});
  const db::NewUiEvent focus_row = ui_event_row(focus, "session");
  EXPECT_EQ(focus_row.event_type, db::UiEventType::kWindowFocus);
  EXPECT_EQ(focus_row.text_content, "editor");
  EXPECT_EQ(focus_row.app_name, "editor");
  EXPECT_FALSE(focus_row.window_title.has_value());
  EXPECT_EQ(trigger_for_row(focus_row), screen::CaptureTrigger::window_focus(""));

  const db::NewUiEvent paste = ui_event_row(event_of(UiClipboard{"abc", 'v'}), "session");
  EXPECT_EQ(paste.modifiers, 118);
  EXPECT_EQ(paste.text_content, "abc");
  EXPECT_EQ(trigger_for_row(paste), screen::CaptureTrigger::of(screen::CaptureTrigger::Kind::kClipboard));

  const db::NewUiEvent app = ui_event_row(event_of(UiAppSwitch{"browser", 77}), "session");
  EXPECT_EQ(app.app_pid, 77);
  EXPECT_EQ(trigger_for_row(app), screen::CaptureTrigger::app_switch("browser"));

  UiEvent click = event_of(UiClick{1, 2, 1, 1, kModCtrl});
  ElementContext element;
  element.role = "Button";
  element.bounds = ScreenRect{10, 20, 100, 30};
  click.element = element;
  const db::NewUiEvent click_row = ui_event_row(click, "session");
  EXPECT_EQ(click_row.element_bounds, R"({"height":30.0,"width":100.0,"x":10.0,"y":20.0})");
  EXPECT_EQ(click_row.button, 1);
  EXPECT_EQ(click_row.modifiers, kModCtrl);
  EXPECT_EQ(trigger_for_row(click_row), screen::CaptureTrigger::of(screen::CaptureTrigger::Kind::kClick));

  EXPECT_FALSE(trigger_for_row(ui_event_row(event_of(UiText{1, "a"}), "s")).has_value());
  EXPECT_EQ(element_bounds_json(ScreenRect{0.5, -1, std::nan(""), 1e300}),
            R"({"height":1e+300,"width":null,"x":0.5,"y":-1.0})");
}

TEST(UiRecorderConfigTest, IgnoredWindowsExcludeAppsAndTitles) {
  UiRecorderConfig config;
  config.ignored_windows = {"Bank.*Login", "(unclosed"};
  const UiCaptureConfig capture = config.capture_config();
  EXPECT_TRUE(is_app_excluded(capture, "(UNCLOSED) tool"));
  ASSERT_EQ(capture.excluded_window_patterns.size(), 1u);  // the broken pattern is left out
  EXPECT_TRUE(is_title_excluded(capture, "My Bank - Login"));
  EXPECT_FALSE(is_title_excluded(capture, "Login"));
}

class UiRecorderTest : public ::testing::Test {
 protected:
  UiRecorder make(UiRecorderConfig config, UiRecorder::BatchWriter writer) {
    auto [tx, rx] = base::make_channel<UiEvent>(10000);
    tx_.emplace(std::move(tx));
    UiRecorder::Hooks hooks;
    hooks.write = std::move(writer);
    hooks.sleep = [this](std::chrono::milliseconds d) {
      sleeps_.push_back(d);
      return no_wait();
    };
    return UiRecorder(std::move(config), nullptr, std::move(rx), [this] { ++ended_; }, triggers_, stop_,
                      std::move(hooks));
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<base::Sender<UiEvent>> tx_;
  base::BroadcastSender<screen::CaptureTrigger> triggers_{64};
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::size_t> batches_;
  int ended_ = 0;
};

TEST_F(UiRecorderTest, WritesFullBatchesThenTheRestWhenQuiet) {
  UiRecorderConfig config;
  config.enable_input_capture = true;
  config.flush_interval_ms = 50;
  UiRecorder recorder = make(config, [this](std::vector<db::NewUiEvent> rows) {
    batches_.push_back(rows.size());
    std::size_t total = 0;
    for (std::size_t b : batches_) total += b;
    if (total == 250) stop_->store(true);
    return written(rows.size());
  });
  for (int i = 0; i < 250; ++i) ASSERT_EQ(tx_->try_send(event_of(UiKey{65, 0})), base::TrySend::kSent);
  runtime_.block_on(recorder.run());
  EXPECT_EQ(batches_, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(ended_, 1);
  EXPECT_EQ(recorder.session_id().size(), 36u);
  EXPECT_EQ(recorder.session_id()[14], '4');
}

TEST_F(UiRecorderTest, TriggersWithoutStoringWhenOnlyAccessibilityIsOn) {
  UiRecorderConfig config;
  config.enable_accessibility = true;
  auto receiver = triggers_.subscribe();
  UiRecorder recorder = make(config, [this](std::vector<db::NewUiEvent> rows) {
    batches_.push_back(rows.size());
    return written(rows.size());
  });
  ASSERT_EQ(tx_->try_send(event_of(UiClick{})), base::TrySend::kSent);
  ASSERT_EQ(tx_->try_send(event_of(UiText{1, "x"})), base::TrySend::kSent);
  ASSERT_EQ(tx_->try_send(event_of(UiWindowFocus{"editor", "notes"})), base::TrySend::kSent);
  auto handle = runtime_.spawn(recorder.run());
  auto first = receiver.recv_blocking(base::deadline_after(5s));
  auto second = receiver.recv_blocking(base::deadline_after(5s));
  stop_->store(true);
  ASSERT_TRUE(handle.join_blocking(base::deadline_after(5s)));
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, screen::CaptureTrigger::of(screen::CaptureTrigger::Kind::kClick));
  EXPECT_EQ(**second, screen::CaptureTrigger::window_focus("notes"));
  EXPECT_TRUE(batches_.empty());
}

TEST_F(UiRecorderTest, BacksOffWhileTheDatabaseRefusesAndDropsFailedBatches) {
  UiRecorderConfig config;
  config.enable_input_capture = true;
  config.flush_interval_ms = 10;
  int failures = 0;
  UiRecorder recorder = make(config, [&, this](std::vector<db::NewUiEvent> rows) {
    batches_.push_back(rows.size());
    if (++failures == 7) {
      stop_->store(true);
    } else {
      (void)tx_->try_send(event_of(UiKey{65, 0}));  // the next event after this failure
    }
    return refused();
  });
  ASSERT_EQ(tx_->try_send(event_of(UiKey{65, 0})), base::TrySend::kSent);
  runtime_.block_on(recorder.run());
  // Every failed batch held one event: nothing is carried over into the next attempt.
  EXPECT_EQ(batches_, std::vector<std::size_t>(7, 1));
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 16000ms,
                                                              16000ms}));
}

TEST_F(UiRecorderTest, StopWritesWhatIsPendingInOneLastBatch) {
  UiRecorderConfig config;
  config.enable_input_capture = true;
  config.flush_interval_ms = 60000;
  auto receiver = triggers_.subscribe();
  UiRecorder recorder = make(config, [this](std::vector<db::NewUiEvent> rows) {
    batches_.push_back(rows.size());
    return written(rows.size());
  });
  for (int i = 0; i < 40; ++i) ASSERT_EQ(tx_->try_send(event_of(UiClick{})), base::TrySend::kSent);
  auto handle = runtime_.spawn(recorder.run());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(receiver.recv_blocking(base::deadline_after(5s)).has_value());
  stop_->store(true);
  ASSERT_TRUE(handle.join_blocking(base::deadline_after(5s)));
  EXPECT_EQ(batches_, std::vector<std::size_t>{40});
  EXPECT_EQ(ended_, 1);
}

// A batch due while the disk is nearly full is dropped, not written into a database that has no
// room; events still pending when space is back are written as usual. Triggers go on meanwhile.
TEST_F(UiRecorderTest, BatchesDueWhileTheDiskIsNearlyFullAreDropped) {
  auto disk = std::make_shared<base::DiskSpaceWatch>(1000);
  disk->record(10);
  UiRecorderConfig config;
  config.enable_input_capture = true;
  config.batch_size = 20;
  config.flush_interval_ms = 60000;
  config.disk_space = disk;
  auto receiver = triggers_.subscribe();
  UiRecorder recorder = make(config, [this](std::vector<db::NewUiEvent> rows) {
    batches_.push_back(rows.size());
    return written(rows.size());
  });
  auto handle = runtime_.spawn(recorder.run());
  for (int i = 0; i < 30; ++i) ASSERT_EQ(tx_->try_send(event_of(UiClick{})), base::TrySend::kSent);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(receiver.recv_blocking(base::deadline_after(5s)).has_value());
  disk->record(5000);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(tx_->try_send(event_of(UiClick{})), base::TrySend::kSent);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(receiver.recv_blocking(base::deadline_after(5s)).has_value());
  stop_->store(true);
  ASSERT_TRUE(handle.join_blocking(base::deadline_after(5s)));
  // The first full batch went while the disk was full; the 25 events after it are all written.
  EXPECT_EQ(batches_, (std::vector<std::size_t>{20, 5}));
}

TEST_F(UiRecorderTest, StopperWakesTheIdleSessionOfARunningCapture) {
  UiRecorderConfig config;
  config.enable_accessibility = true;
  config.idle_wait_ms = 60000;  // a stop that waited out the round would take a minute
  auto capture = start_ui_event_capture(config.capture_config(), screen::ActivityFeed::create(),
                                        {std::make_unique<testing::FakeInputPlatform>(),
                                         std::make_unique<testing::FakeAccessibilityPlatform>()});
  ASSERT_TRUE(capture.has_value()) << capture.error().message;
  UiRecorder recorder = UiRecorder::for_capture(std::move(*capture), config, nullptr, std::nullopt, stop_);
  const auto stop = recorder.stopper();
  auto handle = runtime_.spawn(recorder.run());
  std::this_thread::sleep_for(200ms);  // the session now waits for its first event
  const auto asked = std::chrono::steady_clock::now();
  stop();
  ASSERT_TRUE(handle.join_blocking(base::deadline_after(20s)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(stop_->load());
}

class UiRecorderDatabaseTest : public test::MigratedDatabaseTest {};

TEST_F(UiRecorderDatabaseTest, StoresRowsInUiEvents) {
  auto [tx, rx] = base::make_channel<UiEvent>(100);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  UiRecorderConfig config;
  config.enable_input_capture = true;
  config.flush_interval_ms = 20;
  UiRecorder recorder(config, db_, std::move(rx), nullptr, std::nullopt, stop);
  UiEvent typed = event_of(UiText{1, "\xC3\xA9"});
  typed.relative_ms = 1234;
  ASSERT_EQ(tx.try_send(std::move(typed)), base::TrySend::kSent);
  ASSERT_EQ(tx.try_send(event_of(UiClipboard{"abc", 'v'})), base::TrySend::kSent);
  auto handle = runtime_.spawn(recorder.run());
  for (int i = 0; i < 200 && scalar("SELECT COUNT(*) FROM ui_events") != "2"; ++i) std::this_thread::sleep_for(10ms);
  stop->store(true);
  ASSERT_TRUE(handle.join_blocking(base::deadline_after(5s)));
  EXPECT_EQ(scalar("SELECT text_length FROM ui_events WHERE event_type = 'text'"), "2");
  EXPECT_EQ(scalar("SELECT relative_ms FROM ui_events WHERE event_type = 'text'"), "1234");
  EXPECT_EQ(scalar("SELECT modifiers || ':' || text_content || ':' || text_length FROM ui_events "
                   "WHERE event_type = 'clipboard'"),
            "118:abc:3");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT session_id) FROM ui_events WHERE session_id = '" + recorder.session_id() +
                   "'"),
            "1");
}

}  // namespace
}  // namespace glimmerbox::a11y
