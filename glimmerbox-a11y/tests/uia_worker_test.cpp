// The accessibility worker against the fake service: focus settling, periodic capture, hash
// de-duplication, click resolution and its set-up cycles, with a test clock.

#include "glimmerbox/a11y/uia_worker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fake_accessibility_platform.h"

namespace glimmerbox::a11y {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccessibilityPlatform;
using testing::make_node;

const WindowRef kEditor{1, 10, "notes.txt"};
const WindowRef kOther{2, 10, "other.txt"};

FocusedElement focused_named(std::string name, bool password = false) {
  ElementContext context;
  context.role = "Edit";
  context.name = std::move(name);
  return FocusedElement{context, password};
}

class UiaWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.set_app_name(10, "editor");
    platform_.set_foreground(kEditor);
    platform_.set_tree(1, tree("draft"));
    platform_.set_tree(2, tree("draft"));
    make();
  }

  static UiaNode tree(std::string value) {
    return make_node("Window", "Editor", std::nullopt, {make_node("Edit", "Body", std::move(value))});
  }

  void make() {
    auto [tree_tx, tree_rx] = base::make_channel<UiTreeSnapshot>(32);
    auto [click_tx, click_rx] = base::make_channel<ElementClick>(100);
    trees_.emplace(std::move(tree_rx));
    clicks_.emplace(std::move(click_rx));
    UiaWorker::Hooks hooks{[this](std::chrono::milliseconds d) { slept_ += d; }, [this] { return now_; }};
    worker_ = std::make_unique<UiaWorker>(platform_, config_, shared_, std::move(tree_tx), std::move(click_tx), hooks);
  }

  std::size_t take_trees() {
    std::size_t n = 0;
    while (auto t = trees_->try_recv()) {
      if (!*t) break;
      ++n;
    }
    return n;
  }

  // Passes of the loop every 50 ms for `d`.
  void run_for(std::chrono::milliseconds d) {
    for (auto end = now_ + d; now_ < end;) {
      now_ += 50ms;
      worker_->step();
    }
  }

  FakeAccessibilityPlatform platform_;
  UiCaptureConfig config_;
  std::shared_ptr<CaptureSharedState> shared_ = std::make_shared<CaptureSharedState>();
  std::optional<base::Receiver<UiTreeSnapshot>> trees_;
  std::optional<base::Receiver<ElementClick>> clicks_;
  std::unique_ptr<UiaWorker> worker_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::milliseconds slept_{0};
};

TEST_F(UiaWorkerTest, RapidFocusChangesGiveOneSettledCapture) {
  config_.tree_capture_interval_ms = 0;
  make();
  worker_->start();
  EXPECT_EQ(take_trees(), 1u);  // the window in front, once at start

  platform_.set_foreground(kOther);
  platform_.set_tree(2, tree("other"));
  platform_.fire_focus({focused_named("a"), 10});
  run_for(100ms);
  platform_.fire_focus({focused_named("b"), 10});
  run_for(250ms);
  EXPECT_EQ(take_trees(), 0u);  // 250 ms after the second change: not settled yet
  run_for(100ms);
  EXPECT_EQ(take_trees(), 1u);
  run_for(1000ms);
  EXPECT_EQ(take_trees(), 0u);
}

TEST_F(UiaWorkerTest, FocusChangesUpdateThePasswordStateAtOnce) {
  worker_->start();
  platform_.fire_focus({focused_named("Password", true), 10});
  worker_->step();
  std::lock_guard lock(shared_->mutex);
  ASSERT_TRUE(shared_->focused.has_value());
  EXPECT_TRUE(shared_->focused->is_password);
}

TEST_F(UiaWorkerTest, WithoutFocusEventsOrIntervalOnlyTheFirstTree) {
  config_.tree_capture_interval_ms = 0;
  platform_.set_focus_events_available(false);
  make();
  worker_->start();
  platform_.set_tree(1, tree("changed"));
  platform_.set_tree(1, make_node("Window", "Different structure"));
  run_for(5000ms);
  EXPECT_EQ(take_trees(), 1u);
}

TEST_F(UiaWorkerTest, UnchangedHashSkipsTheSnapshotAndTheFocusRefresh) {
  platform_.set_focused(1, focused_named("first"));
  worker_->start();
  EXPECT_EQ(take_trees(), 1u);

  // Only a value changed: same hash, nothing offered, the focused slot keeps "first".
  platform_.set_tree(1, tree("edited"));
  platform_.set_focused(1, focused_named("second"));
  run_for(2000ms);
  EXPECT_EQ(take_trees(), 0u);
  {
    std::lock_guard lock(shared_->mutex);
    EXPECT_EQ(shared_->focused->context.name, "first");
  }
  // The same tree in another window counts as a change.
  platform_.set_foreground(kOther);
  run_for(2000ms);
  EXPECT_EQ(take_trees(), 1u);
}

TEST_F(UiaWorkerTest, PeriodicPassesReadNothingWhileTheServiceReportsNoChange) {
  platform_.set_reports_changes(true);
  worker_->start();
  EXPECT_EQ(take_trees(), 1u);
  const int reads = platform_.tree_reads();

  run_for(10000ms);  // five periodic captures due, no change reported
  EXPECT_EQ(platform_.tree_reads(), reads);
  EXPECT_EQ(take_trees(), 0u);

  // A reported change makes the next periodic pass read, and a changed structure is offered.
  platform_.set_tree(1, make_node("Window", "Editor", std::nullopt, {make_node("Button", "Added")}));
  run_for(2000ms);
  EXPECT_EQ(platform_.tree_reads(), reads + 1);
  EXPECT_EQ(take_trees(), 1u);

  // The count is not trusted across windows: another window in front is read at once.
  platform_.set_foreground(kOther);
  run_for(2000ms);
  EXPECT_EQ(platform_.tree_reads(), reads + 2);
  EXPECT_EQ(take_trees(), 1u);
}

TEST_F(UiaWorkerTest, WithNothingInFrontPassesWaitForAChange) {
  platform_.set_reports_changes(true);
  platform_.set_foreground(std::nullopt);
  worker_->start();
  run_for(2000ms);  // the first periodic attempt finds no window
  const int queries = platform_.foreground_queries();
  run_for(5000ms);  // 100 passes, nothing changed: none asks for the window again
  EXPECT_EQ(platform_.foreground_queries(), queries);

  // A window coming to the front is captured at the next pass.
  platform_.set_foreground(kEditor);
  run_for(50ms);
  EXPECT_EQ(take_trees(), 1u);

  // Without change reports every pass tries again, as before.
  platform_.set_reports_changes(false);
  platform_.set_foreground(std::nullopt);
  run_for(2000ms);
  const int before = platform_.foreground_queries();
  run_for(500ms);
  EXPECT_EQ(platform_.foreground_queries(), before + 10);
}

TEST_F(UiaWorkerTest, WaitsBetweenPassesOnlyUntilWorkIsDue) {
  worker_->start();
  EXPECT_EQ(worker_->next_wait(), 2000ms);  // the next periodic capture
  now_ += 1500ms;
  EXPECT_EQ(worker_->next_wait(), 500ms);

  platform_.fire_focus({focused_named("a"), 10});
  worker_->step();
  now_ += 100ms;
  EXPECT_EQ(worker_->next_wait(), 200ms);  // the focus change settles first

  {
    std::lock_guard lock(shared_->mutex);
    shared_->pending_clicks.push_back({base::now_utc(), 1, 1});
  }
  EXPECT_EQ(worker_->next_wait(), 0ms);  // a click waits: no wait at all
  worker_->step();
  now_ += 280ms;
  EXPECT_EQ(worker_->next_wait(), 50ms);  // never closer together than 50 ms
}

TEST_F(UiaWorkerTest, TreeHashFollowsStructureNotValues) {
  EXPECT_EQ(tree_hash(tree("a")), tree_hash(tree("b")));
  UiaNode renamed = tree("a");
  renamed.children[0].name = "Other";
  EXPECT_NE(tree_hash(tree("a")), tree_hash(renamed));
  UiaNode disabled = tree("a");
  disabled.children[0].is_enabled = false;
  EXPECT_NE(tree_hash(tree("a")), tree_hash(disabled));
}

TEST_F(UiaWorkerTest, ExcludedWindowsAreNotRead) {
  config_.excluded_window_patterns.push_back(*WindowPattern::compile("notes\\.txt$"));
  make();
  worker_->start();
  run_for(500ms);
  EXPECT_EQ(take_trees(), 0u);
  EXPECT_EQ(platform_.tree_reads(), 0);
}

TEST_F(UiaWorkerTest, ResolvesClicksAndDropsWhatCannotBeSent) {
  worker_->start();
  ElementContext button;
  button.role = "Button";
  button.name = "Save";
  platform_.set_element_at(5, 5, button);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pending_clicks.push_back({base::now_utc(), 5, 5});
    shared_->pending_clicks.push_back({base::now_utc(), 900, 900});  // nothing readable there
  }
  worker_->step();
  auto first = clicks_->try_recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->element, button);
  EXPECT_FALSE(clicks_->try_recv().has_value());

  // With 100 unread resolved clicks the 101st is dropped and the worker goes on.
  {
    std::lock_guard lock(shared_->mutex);
    for (int i = 0; i < 101; ++i) shared_->pending_clicks.push_back({base::now_utc(), 5, 5});
  }
  worker_->step();
  EXPECT_EQ(clicks_->size(), 100u);
}

TEST_F(UiaWorkerTest, SetUpRetriesInCyclesAndStopsDuringThePause) {
  std::atomic<bool> stop{false};
  platform_.set_connect_failures(5);
  EXPECT_TRUE(worker_->set_up(stop));
  EXPECT_EQ(platform_.connect_calls(), 6);
  EXPECT_EQ(slept_, 1s + 2s + 4s + 30s + 1s);

  // Stop set during the 30 s pause: the worker gives up within one 1 s wait.
  platform_.set_connect_failures(100);
  slept_ = 0ms;
  UiaWorker::Hooks hooks{[&](std::chrono::milliseconds d) {
                           slept_ += d;
                           if (slept_ >= 10s) stop = true;
                         },
                         [this] { return now_; }};
  auto [tree_tx, tree_rx] = base::make_channel<UiTreeSnapshot>(32);
  auto [click_tx, click_rx] = base::make_channel<ElementClick>(100);
  UiaWorker worker(platform_, config_, shared_, std::move(tree_tx), std::move(click_tx), hooks);
  EXPECT_FALSE(worker.set_up(stop));
  EXPECT_EQ(slept_, 10s);
}

// The accessibility bus went away and comes back: the running worker connects again (through
// the failures while the bus is not there yet), subscribes again and captures, with no restart.
TEST_F(UiaWorkerTest, RunningWorkerConnectsAgainAfterTheConnectionIsLost) {
  std::atomic<bool> stop{false};
  std::size_t trees = 0;
  auto wait_for = [&](auto done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      trees += take_trees();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  std::thread loop([&] { run_uia_worker(*worker_, stop); });
  EXPECT_TRUE(wait_for([&] { return trees == 1 && platform_.subscriptions() == 1; })) << trees;

  platform_.set_connect_failures(2);
  platform_.set_foreground(kOther);
  platform_.lose_connection();
  EXPECT_TRUE(wait_for([&] { return trees == 2 && platform_.subscriptions() == 2; })) << trees;
  EXPECT_EQ(platform_.connect_calls(), 1 + 3);

  // The new subscription delivers focus changes again.
  platform_.fire_focus(FocusEvent{focused_named("after", true), 10});
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(shared_->mutex);
    return shared_->focused && shared_->focused->context.name == "after";
  }));
  stop = true;
  platform_.wake();
  loop.join();
  EXPECT_EQ(slept_, 1s + 2s);
}

}  // namespace
}  // namespace glimmerbox::a11y
