// The capture loop: the scheduler's timing rules on made-up instants, and the loop itself on
// fakes and a manual clock (start-up capture, triggers, debouncing, the lock, errors and
// recovery, the end of the trigger channel).

#include "glimmerbox/engine/capture/event_driven_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "capture_support/capture_fixture.h"
#include "glimmerbox/test/manual_clock.h"
#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/engine/capture/trigger_backlog.h"

namespace glimmerbox::engine::capture {
namespace {

using namespace std::chrono_literals;
using Due = CaptureScheduler::Due;
using Kind = screen::CaptureTrigger::Kind;
using Instant = CaptureScheduler::Instant;

constexpr std::uint64_t kWall = 1'800'000'000'000;  // an arbitrary wall-clock millisecond

TEST(CaptureSchedulerTest, TypingPauseFiresOnceAfterTheBurst) {
  const Instant t0{};
  screen::CaptureConfig config;
  config.visual_check_interval_ms = 0;  // only typing here
  CaptureScheduler s(config, t0);
  // Keys pressed every 100 ms for 2 s: typing, no trigger.
  for (int ms = 0; ms <= 2000; ms += 50) {
    const std::uint64_t last_key = kWall + static_cast<std::uint64_t>(ms / 100 * 100);
    EXPECT_EQ(s.poll(t0 + std::chrono::milliseconds(1000 + ms), kWall + ms, last_key), Due::kNothing) << ms;
  }
  EXPECT_TRUE(s.was_typing());
  const std::uint64_t last_key = kWall + 2000;
  // 450 ms after the last key: still waiting; 500 ms: the pause, once.
  EXPECT_EQ(s.poll(t0 + 3450ms, last_key + 450, last_key), Due::kNothing);
  EXPECT_EQ(s.poll(t0 + 3500ms, last_key + 500, last_key), Due::kTypingPause);
  EXPECT_FALSE(s.was_typing());
  EXPECT_EQ(s.poll(t0 + 3550ms, last_key + 550, last_key), Due::kNothing);
}

TEST(CaptureSchedulerTest, BurstEndingInsideTheDebounceGivesNothing) {
  const Instant t0{};
  CaptureScheduler s(screen::CaptureConfig{}, t0);
  EXPECT_EQ(s.poll(t0 + 10ms, kWall, kWall), Due::kNothing);  // typing starts
  s.capture_completed(t0 + 490ms);                             // some other capture ran
  EXPECT_EQ(s.poll(t0 + 520ms, kWall + 510, kWall), Due::kNothing);
  EXPECT_FALSE(s.was_typing());
  // No key ever: never typing.
  CaptureScheduler fresh(screen::CaptureConfig{}, t0);
  (void)fresh.poll(t0 + 1s, kWall, 0);
  EXPECT_FALSE(fresh.was_typing());
}

TEST(CaptureSchedulerTest, IdleDebounceAndVisualCheckSpacing) {
  const Instant t0{};
  CaptureScheduler s(screen::CaptureConfig{}, t0);
  EXPECT_TRUE(s.debounced(t0 + 100ms));
  EXPECT_FALSE(s.debounced(t0 + 250ms));
  EXPECT_EQ(s.poll(t0 + 2999ms, kWall, 0), Due::kNothing);
  EXPECT_EQ(s.poll(t0 + 3000ms, kWall, 0), Due::kVisualCheck);
  EXPECT_EQ(s.poll(t0 + 3050ms, kWall, 0), Due::kNothing);  // spaced from the last check
  EXPECT_EQ(s.poll(t0 + 6000ms, kWall, 0), Due::kVisualCheck);
  EXPECT_EQ(s.poll(t0 + 30s, kWall, 0), Due::kIdle);
  EXPECT_EQ(s.poll(t0 + 31s, kWall, 0), Due::kIdle);  // until a capture completes
  s.capture_completed(t0 + 31s);
  EXPECT_EQ(s.poll(t0 + 31s + 50ms, kWall, 0), Due::kNothing);

  // A power profile changes the spacing; 0 turns the check off.
  screen::PowerProfile saver = screen::PowerProfile::saver();
  saver.visual_check_interval_ms = 10000;
  s.apply_profile(saver);
  EXPECT_EQ(s.config().min_capture_interval_ms, saver.min_capture_interval_ms);
  EXPECT_EQ(s.poll(t0 + 40s, kWall, 0), Due::kVisualCheck);  // the last check was at 6 s
  EXPECT_EQ(s.poll(t0 + 49s, kWall, 0), Due::kNothing);
  EXPECT_EQ(s.poll(t0 + 50s, kWall, 0), Due::kVisualCheck);
  saver.visual_check_interval_ms = 0;
  s.apply_profile(saver);
  EXPECT_FALSE(s.visual_check_enabled());
  EXPECT_EQ(s.poll(t0 + 60s, kWall, 0), Due::kNothing);
}

TEST(TriggerBacklogTest, OnePerKindNewestWinsOldestFirst) {
  TriggerBacklog backlog;
  EXPECT_FALSE(backlog.take());
  EXPECT_FALSE(backlog.push(screen::CaptureTrigger::of(Kind::kClick)));
  EXPECT_FALSE(backlog.push(screen::CaptureTrigger::app_switch("Mail")));
  EXPECT_TRUE(backlog.push(screen::CaptureTrigger::of(Kind::kClick)));  // moves behind the switch
  EXPECT_TRUE(backlog.push(screen::CaptureTrigger::app_switch("Browser")));
  EXPECT_FALSE(backlog.push(screen::CaptureTrigger::window_focus("Inbox")));
  for (int i = 0; i < 100; ++i) (void)backlog.push(screen::CaptureTrigger::of(Kind::kClipboard));
  EXPECT_EQ(backlog.size(), 4u);
  const screen::CaptureTrigger expected[] = {
      screen::CaptureTrigger::of(Kind::kClick), screen::CaptureTrigger::app_switch("Browser"),
      screen::CaptureTrigger::window_focus("Inbox"), screen::CaptureTrigger::of(Kind::kClipboard)};
  for (const auto& e : expected) {
    auto next = backlog.take();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, e);
  }
  EXPECT_TRUE(backlog.empty());
}

TEST(CaptureSchedulerTest, NextDueIsTheEarliestOfIdleVisualCheckAndBurstEnd) {
  const Instant t0{};
  screen::CaptureConfig config;  // min 200 ms, idle 30 s, typing pause 500 ms, visual 3 s
  CaptureScheduler s(config, t0);
  EXPECT_EQ(s.next_due(t0, kWall, 0, true), t0 + 3s);
  EXPECT_EQ(s.next_due(t0, kWall, 0, false), t0 + 30s);  // no comparer: only idle
  // A visual check is never due inside the debounce of a capture.
  s.capture_completed(t0 + 2900ms);
  EXPECT_EQ(s.next_due(t0 + 2950ms, kWall, 0, true), t0 + 3100ms);
  EXPECT_EQ(s.poll(t0 + 3099ms, kWall, 0), Due::kNothing);
  EXPECT_EQ(s.poll(t0 + 3100ms, kWall, 0), Due::kVisualCheck);
  EXPECT_EQ(s.next_due(t0 + 3100ms, kWall, 0, true), t0 + 6100ms);

  // A fresh key while no burst is followed: due at once, and poll() starts following it.
  const std::uint64_t key = kWall + 4000;
  EXPECT_EQ(s.next_due(t0 + 4010ms, key + 10, key, true), t0 + 4010ms);
  EXPECT_EQ(s.poll(t0 + 4010ms, key + 10, key), Due::kNothing);
  ASSERT_TRUE(s.was_typing());
  // During the burst the end is 500 ms after the last key; poll() agrees to the millisecond.
  EXPECT_EQ(s.next_due(t0 + 4100ms, key + 100, key, false), t0 + 4500ms);
  EXPECT_EQ(s.poll(t0 + 4499ms, key + 499, key), Due::kNothing);
  EXPECT_EQ(s.poll(t0 + 4500ms, key + 500, key), Due::kTypingPause);
  // An old key after the burst ended does not make anything due.
  EXPECT_EQ(s.next_due(t0 + 4600ms, key + 600, key, false), t0 + 30s + 2900ms);

  // A pause shorter than the typing window ends the burst when the key leaves the window.
  screen::CaptureConfig quick = config;
  quick.typing_pause_delay_ms = 100;
  CaptureScheduler q(quick, t0);
  (void)q.poll(t0 + 1s, kWall + 10, kWall);
  ASSERT_TRUE(q.was_typing());
  EXPECT_EQ(q.next_due(t0 + 1s, kWall + 10, kWall, false), t0 + 1s + 290ms);
  EXPECT_EQ(q.poll(t0 + 1s + 289ms, kWall + 299, kWall), Due::kNothing);
  EXPECT_EQ(q.poll(t0 + 1s + 290ms, kWall + 300, kWall), Due::kTypingPause);
}

TEST(CaptureErrorLogLevel, FirstThenEveryHundredth) {
  EXPECT_EQ(capture_error_log_level(1), ErrorLogLevel::kError);
  EXPECT_EQ(capture_error_log_level(2), ErrorLogLevel::kDebug);
  EXPECT_EQ(capture_error_log_level(99), ErrorLogLevel::kDebug);
  EXPECT_EQ(capture_error_log_level(100), ErrorLogLevel::kWarning);
  EXPECT_EQ(capture_error_log_level(200), ErrorLogLevel::kWarning);
}

// Collects what the loop reports, with the loop's clock time of each report.
struct Events {
  std::mutex mutex;
  std::vector<CaptureEvent> list;
  std::vector<base::Deadline> at;
  std::function<void(const CaptureEvent&)> observer(std::shared_ptr<glimmerbox::test::ManualClock> clock) {
    return [this, clock](const CaptureEvent& e) {
      std::lock_guard lock(mutex);
      list.push_back(e);
      at.push_back(clock->now());
    };
  }
  std::vector<CaptureEvent> snapshot() {
    std::lock_guard lock(mutex);
    return list;
  }
  std::size_t count(CaptureEvent::Kind kind) {
    std::size_t n = 0;
    for (const auto& e : snapshot()) n += e.kind == kind ? 1 : 0;
    return n;
  }
};

// The loop runs on a manual clock: its start-up delay, lock re-checks, pauses and sleeps end
// only when the test moves the time on. "Asleep" means the loop waits on that clock with its
// deadline still ahead; nothing but a trigger, a key or the clock can then make it act.
class CaptureLoopTest : public capture_test::CaptureFixture {
 protected:
  MonitorCaptureInputs inputs(const base::BroadcastSender<screen::CaptureTrigger>& sender) {
    MonitorCaptureInputs in;
    in.context = context();
    in.config.visual_check_interval_ms = 0;
    in.activity_feed = screen::ActivityFeed::create();
    in.triggers.emplace(sender.subscribe());
    in.metrics = screen::VisionPipelineMetrics::create();
    in.hot_frame_cache = HotFrameCache::create();
    in.timing = CaptureLoopTiming{10ms, 20ms, 5000ms};
    in.observer = events_.observer(clock_);
    in.clock = clock_;
    return in;
  }

  // Waits until the loop is asleep on the clock, then moves the time on by `step`.
  void advance(base::Clock::duration step) {
    ASSERT_TRUE(eventually([&] { return clock_->asleep(); }));
    clock_->advance(step);
  }

  // Waits until `done` holds with the loop asleep (so nothing more is on its way).
  template <class F>
  bool settled(F done) {
    return eventually([&] { return done() && clock_->asleep(); });
  }

  // Moves the clock from one wake-up of the loop to the next until `done` holds.
  template <class F>
  bool run_clock_until(F done) {
    return eventually([&] {
      if (done()) return true;
      clock_->advance_to_next_wake();
      return false;
    });
  }

  // Runs the loop through its start-up delay up to the start-up capture's report.
  void start_up() {
    advance(20ms);
    ASSERT_TRUE(settled([&] { return events_.snapshot().size() == 1; }));
  }

  std::shared_ptr<glimmerbox::test::ManualClock> clock_ = std::make_shared<glimmerbox::test::ManualClock>();
  Events events_;
};

TEST_F(CaptureLoopTest, StartupCaptureTriggersAndDebounce) {
  base::BroadcastSender<screen::CaptureTrigger> sender(64);
  auto in = inputs(sender);
  auto metrics = in.metrics;
  auto cache = in.hot_frame_cache;
  auto task = runtime_.spawn(run_event_driven_capture(std::move(in)));

  start_up();
  auto first = events_.snapshot().front();
  EXPECT_EQ(first.kind, CaptureEvent::Kind::kStored);
  EXPECT_TRUE(first.startup);
  EXPECT_EQ(first.trigger.name(), "manual");

  // A click past the debounce of the start-up capture, then one inside the debounce of the first.
  advance(250ms);
  sender.send(screen::CaptureTrigger::of(Kind::kClick));
  ASSERT_TRUE(settled([&] { return events_.snapshot().size() >= 2; }));
  sender.send(screen::CaptureTrigger::of(Kind::kClick));
  ASSERT_TRUE(settled([&] { return events_.snapshot().size() >= 3; }));
  auto all = events_.snapshot();
  EXPECT_EQ(all[1].trigger.name(), "click");
  // The first click finds the start-up frame's text again and is skipped as a duplicate.
  EXPECT_EQ(all[1].kind, CaptureEvent::Kind::kSkipped);
  EXPECT_EQ(all[2].kind, CaptureEvent::Kind::kDebounced);

  // A switch is never a duplicate.
  advance(250ms);
  sender.send(screen::CaptureTrigger::app_switch("editor"));
  ASSERT_TRUE(eventually([&] { return events_.count(CaptureEvent::Kind::kStored) == 2; }));
  EXPECT_EQ(cache->frame_count(), 2u);
  EXPECT_EQ(metrics->snapshot().frames_captured, 2u);
  EXPECT_GT(metrics->snapshot().last_capture_attempt_ts, 0u);

  // Closing the channel ends the loop.
  { auto gone = std::move(sender); }
  EXPECT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

TEST_F(CaptureLoopTest, NothingWhileLockedThenQueuedTriggersCoalesced) {
  screen::screen_locked().store(true);
  base::BroadcastSender<screen::CaptureTrigger> sender(2);
  auto in = inputs(sender);
  in.timing.lock_recheck_interval = 20ms;
  auto task = runtime_.spawn(run_event_driven_capture(std::move(in)));
  sender.send(screen::CaptureTrigger::window_focus("A"));
  sender.send(screen::CaptureTrigger::window_focus("B"));
  sender.send(screen::CaptureTrigger::window_focus("C"));  // the ring holds 2: A is missed
  // Past the debounce of the loop's start, re-checking the lock all the while.
  for (int i = 0; i < 15; ++i) advance(20ms);
  ASSERT_TRUE(eventually([&] { return clock_->asleep(); }));
  EXPECT_TRUE(events_.snapshot().empty());
  EXPECT_EQ(screen_->capture_count(), 0);

  screen::screen_locked().store(false);
  advance(20ms);
  ASSERT_TRUE(settled([&] { return events_.snapshot().size() >= 2; }));
  auto all = events_.snapshot();
  // No start-up capture; the missed trigger becomes one manual capture; of the two window
  // switches only the newer one is left, and it comes inside the manual capture's debounce.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].trigger.name(), "manual");
  EXPECT_EQ(all[0].kind, CaptureEvent::Kind::kStored);
  EXPECT_FALSE(all[0].startup);
  EXPECT_EQ(all[1].trigger.payload(), "C");
  EXPECT_EQ(all[1].kind, CaptureEvent::Kind::kDebounced);
  task.cancel();
  EXPECT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

// A nearly full disk: no screenshot is taken (each would fail to be stored and be tried again),
// not even the start-up one, whatever triggers come; once the watch has room again the loop
// captures by itself.
TEST_F(CaptureLoopTest, NothingWhileTheDiskIsNearlyFullThenCapturesAgain) {
  auto disk = std::make_shared<base::DiskSpaceWatch>(1000);
  disk->record(10);
  base::BroadcastSender<screen::CaptureTrigger> sender(8);
  auto in = inputs(sender);
  in.timing.lock_recheck_interval = 20ms;
  in.disk_space = disk;
  auto task = runtime_.spawn(run_event_driven_capture(std::move(in)));
  for (int i = 0; i < 15; ++i) {
    if (i % 5 == 0) sender.send(screen::CaptureTrigger::of(Kind::kClick));
    advance(20ms);
  }
  ASSERT_TRUE(eventually([&] { return clock_->asleep(); }));
  EXPECT_TRUE(events_.snapshot().empty());
  EXPECT_EQ(screen_->capture_count(), 0);

  disk->record(5000);
  advance(20ms);
  ASSERT_TRUE(settled([&] { return !events_.snapshot().empty(); }));
  EXPECT_EQ(events_.snapshot().front().kind, CaptureEvent::Kind::kStored);
  EXPECT_GT(screen_->capture_count(), 0);
  task.cancel();
  EXPECT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

TEST_F(CaptureLoopTest, SleepsWhileNothingIsDueAndWakesForTriggersAndKeys) {
  base::BroadcastSender<screen::CaptureTrigger> sender(8);
  auto in = inputs(sender);
  in.config.idle_capture_interval_ms = 60000;
  in.turns = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto turns = in.turns;
  auto feed = in.activity_feed;
  auto task = runtime_.spawn(run_event_driven_capture(std::move(in)));
  start_up();

  // Nothing is due for a minute: the loop sleeps until the idle capture and does not turn at
  // all meanwhile (a loop polling every 10 ms would have turned about 5900 times).
  const base::Deadline started = clock_->now();
  EXPECT_EQ(clock_->next_wake(), started + 60s);
  const std::uint64_t resting = turns->load();
  clock_->advance(59s);
  ASSERT_TRUE(eventually([&] { return clock_->asleep(); }));
  EXPECT_EQ(clock_->next_wake(), started + 60s);
  EXPECT_EQ(turns->load(), resting);

  // A trigger wakes it at once, with no time passing on its clock.
  const auto sent = std::chrono::steady_clock::now();
  sender.send(screen::CaptureTrigger::app_switch("editor"));
  ASSERT_TRUE(settled([&] { return events_.count(CaptureEvent::Kind::kStored) == 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);

  // A key press wakes it; the pause after the last key brings one typing_pause decision exactly
  // 500 ms after that key, and the loop turns only a few times meanwhile.
  advance(250ms);
  const std::uint64_t before_keys = turns->load();
  const auto typing_pauses = [&] {
    std::vector<base::Deadline> at;
    std::lock_guard lock(events_.mutex);
    for (std::size_t i = 0; i < events_.list.size(); ++i) {
      if (events_.list[i].trigger.kind() == Kind::kTypingPause) at.push_back(events_.at[i]);
    }
    return at;
  };
  feed->record_key_down(clock_->unix_ms());
  ASSERT_TRUE(eventually([&] { return turns->load() > before_keys && clock_->asleep(); }));
  clock_->advance(100ms);
  feed->record_key_down(clock_->unix_ms());
  const base::Deadline last_key_at = clock_->now();
  clock_->advance(499ms);
  ASSERT_TRUE(eventually([&] { return clock_->asleep(); }));
  EXPECT_TRUE(typing_pauses().empty()) << "the burst ended before the pause had passed";
  clock_->advance(1ms);
  ASSERT_TRUE(settled([&] { return typing_pauses().size() == 1; }));
  EXPECT_EQ(typing_pauses().front(), last_key_at + 500ms);
  EXPECT_LE(turns->load() - before_keys, 6u);

  task.cancel();
  EXPECT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

TEST_F(CaptureLoopTest, TriggersArrivingDuringACaptureAreCoalescedNewestOfAKindWins) {
  base::BroadcastSender<screen::CaptureTrigger> sender(64);
  auto in = inputs(sender);
  in.config.min_capture_interval_ms = 0;  // nothing is debounced: every trigger left is handled
  auto task = runtime_.spawn(run_event_driven_capture(std::move(in)));
  start_up();

  // A click's capture is held in its walk while a burst of triggers arrives.
  a11y_->close_gate();
  sender.send(screen::CaptureTrigger::of(Kind::kClick));
  ASSERT_TRUE(eventually([&] { return a11y_->waiting() == 1; }));
  sender.send(screen::CaptureTrigger::app_switch("Mail"));
  for (int i = 0; i < 5; ++i) sender.send(screen::CaptureTrigger::of(Kind::kClick));
  sender.send(screen::CaptureTrigger::app_switch("Browser"));
  sender.send(screen::CaptureTrigger::of(Kind::kClick));
  sender.send(screen::CaptureTrigger::of(Kind::kClipboard));
  a11y_->open_gate();

  ASSERT_TRUE(settled([&] { return events_.snapshot().size() >= 5; }));
  const auto all = events_.snapshot();
  // One of each kind is left, oldest first, and the switch names the application that came to
  // the front last.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1].trigger.name(), "click");
  EXPECT_EQ(all[2].trigger.name(), "app_switch");
  ASSERT_EQ(all[2].kind, CaptureEvent::Kind::kStored);
  EXPECT_EQ(all[2].result->app_name, "Browser");
  EXPECT_EQ(all[3].trigger.name(), "click");
  EXPECT_EQ(all[4].trigger.name(), "clipboard");
  for (const auto& e : all) EXPECT_NE(e.kind, CaptureEvent::Kind::kDebounced);

  task.cancel();
  EXPECT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

TEST_F(CaptureLoopTest, FailingIdleCaptureIsRetriedAndRecovers) {
  base::BroadcastSender<screen::CaptureTrigger> sender(8);
  auto in = inputs(sender);
  in.config.idle_capture_interval_ms = 30;
  screen_->set_monitors({});  // every screenshot fails
  auto task = runtime_.spawn(run_event_driven_capture(std::move(in)));
  ASSERT_TRUE(run_clock_until([&] { return events_.count(CaptureEvent::Kind::kError) >= 4; }));
  // Errors leave the last capture alone, so idle fires on every iteration.
  for (const auto& e : events_.snapshot()) {
    if (!e.startup) {
      EXPECT_EQ(e.trigger.name(), "idle");
    }
  }
  screen_->set_monitors({screen::testing::fake_monitor(1, "Main", 64, 32, 0, 0, true)});
  ASSERT_TRUE(run_clock_until([&] { return events_.count(CaptureEvent::Kind::kStored) >= 1; }));
  task.cancel();
  EXPECT_TRUE(task.join_blocking(base::deadline_after(5s)));
}

}  // namespace
}  // namespace glimmerbox::engine::capture
