// The pipe-idea scheduler on a clock the test moves: when the first invitation comes, that
// `last_shown_at` moves only for an invitation shown, that turning the invitations off stops the
// task at once and turning them on restarts it from the stored time, and the start-up's
// delayed auto-start.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/app/pipe_suggestions.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/manual_clock.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The time `ago` before the clock's wall time, as the store keeps it.
std::string stored_time_before(const test::ManualClock& clock, std::chrono::milliseconds ago) {
  return base::format_rfc3339(*base::from_unix_millis(static_cast<std::int64_t>(clock.unix_ms()) - ago.count()));
}

bool pipe_schedule_eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(PipeIdeaSchedule, FirstInvitationComesAfterTheRestOfTheInterval) {
  test::ManualClock clock;
  struct Case {
    const char* what;
    std::optional<std::string> last_shown_at;
    std::uint32_t hours;
    std::chrono::seconds delay;
  };
  const Case cases[] = {
      {"never shown", std::nullopt, 24, 300s},
      {"23 hours ago", stored_time_before(clock, 23h), 24, 1h},
      {"25 hours ago: overdue", stored_time_before(clock, 25h), 24, 300s},
      {"exactly one interval ago", stored_time_before(clock, 24h), 24, 300s},
      {"unreadable", "yesterday", 24, 300s},
      {"in the future", stored_time_before(clock, -2h), 24, 24h},
      {"every 0 hours counts as every hour", stored_time_before(clock, 30min), 0, 30min},
  };
  for (const Case& c : cases) {
    const PipeSuggestionsSettingsStore record{.enabled = true, .frequency_hours = c.hours, .last_shown_at = c.last_shown_at};
    EXPECT_EQ(first_invitation_delay(record, clock.unix_ms()), c.delay) << c.what;
  }
  const Json invitation = Json::parse(pipe_idea_invitation());
  EXPECT_EQ(invitation["actions"], Json::parse(R"([{"label":"show me ideas","action":"open_pipe_suggestions","primary":true}])"));
  EXPECT_EQ(invitation["autoDismissMs"], 30000);
  EXPECT_FALSE(invitation.contains("timeout"));
}

// The store and the notification panel, in memory.
class PipeSuggestionsTest : public ::testing::Test {
 protected:
  PipeSuggestionsServices services() {
    PipeSuggestionsServices s;
    s.clock = clock_;
    s.show = [this](const std::string& message) -> base::Result<void> {
      std::lock_guard lock(mutex_);
      ++show_attempts_;
      if (fail_show_) return base::fail(base::ErrorCode::kUnavailable, "no panel");
      shown_.push_back(message);
      return {};
    };
    s.read = [this]() -> std::expected<std::optional<PipeSuggestionsSettingsStore>, std::string> {
      std::optional<PipeSuggestionsSettingsStore> read;
      {
        std::lock_guard lock(mutex_);
        read = record_;
      }
      if (read_hook_armed_.exchange(false)) read_hook_();
      return read;
    };
    s.save = [this](const PipeSuggestionsSettingsStore& record) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      if (fail_save_) return std::unexpected(std::string("disk full"));
      record_ = record;
      return {};
    };
    return s;
  }
  std::optional<PipeSuggestionsSettingsStore> record() {
    std::lock_guard lock(mutex_);
    return record_;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return show_attempts_;
  }
  // How long until the scheduler's wait ends, once it waits.
  std::optional<base::Clock::duration> next_wait() {
    if (!pipe_schedule_eventually([&] { return clock_->asleep(); })) return std::nullopt;
    return *clock_->next_wake() - clock_->now();
  }
  // Moves the clock to the end of the wait and lets the invitation happen.
  void pass_wait(int attempts_after) {
    clock_->advance_to_next_wake();
    ASSERT_TRUE(pipe_schedule_eventually([&] { return attempts() == attempts_after; }));
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::mutex mutex_;
  std::optional<PipeSuggestionsSettingsStore> record_;
  std::vector<std::string> shown_;
  int show_attempts_ = 0;
  bool fail_show_ = false;
  bool fail_save_ = false;
  // Runs once, right after the next read has taken its copy, outside the store's lock.
  std::atomic<bool> read_hook_armed_ = false;
  std::function<void()> read_hook_;
  base::Runtime runtime_;
};

TEST_F(PipeSuggestionsTest, InvitationsFollowTheStoredScheduleAndTheSettings) {
  test::LogCapture log("brindlewood::pipe_suggestions_scheduler");
  record_ = PipeSuggestionsSettingsStore{.enabled = true, .frequency_hours = 24, .last_shown_at = stored_time_before(*clock_, 23h)};
  PipeSuggestionsScheduler scheduler(runtime_, services());
  scheduler.start(*record_);
  EXPECT_EQ(next_wait(), base::Clock::duration(1h));
  EXPECT_TRUE(log.contains("info: pipe suggestions scheduler: started (24h interval, initial delay 3600s)"));

  pass_wait(1);
  ASSERT_EQ(next_wait(), base::Clock::duration(24h));
  EXPECT_EQ(Json::parse(shown_.at(0))["id"], "pipe-suggestion");
  const std::string shown_at = stored_time_before(*clock_, 0ms);
  EXPECT_EQ(record()->last_shown_at, shown_at);
  EXPECT_TRUE(record()->enabled) << "the other members are kept";

  // A failed show keeps the schedule and the time of the last invitation shown.
  fail_show_ = true;
  pass_wait(2);
  EXPECT_EQ(next_wait(), base::Clock::duration(24h));
  EXPECT_EQ(record()->last_shown_at, shown_at);
  EXPECT_TRUE(log.contains("warning: pipe suggestions scheduler: failed to show notification: no panel"));
  fail_show_ = false;

  // Off: the task stops at once, nothing more is shown however long we wait.
  ASSERT_TRUE(scheduler.update(false, 24));
  EXPECT_FALSE(scheduler.running());
  EXPECT_TRUE(pipe_schedule_eventually([&] { return !clock_->asleep(); }));
  clock_->advance(48h);
  EXPECT_EQ(attempts(), 2);
  EXPECT_EQ(record()->enabled, false);
  EXPECT_EQ(record()->last_shown_at, shown_at);

  // On again with another frequency: the first wait comes from the stored time (72 h ago, so
  // overdue), then the new interval.
  ASSERT_TRUE(scheduler.update(true, 6));
  EXPECT_TRUE(scheduler.running());
  EXPECT_EQ(next_wait(), base::Clock::duration(300s));
  pass_wait(3);
  EXPECT_EQ(next_wait(), base::Clock::duration(6h));

  // A failed save is the answer and leaves the running task alone.
  fail_save_ = true;
  const std::expected<void, std::string> refused = scheduler.update(false, 6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disk full");
  EXPECT_TRUE(scheduler.running());
}

// The invitation's save of its time and the user's "off" both rewrite the stored settings: the
// save must not write back the `enabled` it read before the user turned it off.
TEST_F(PipeSuggestionsTest, OffWhileAnInvitationSavesItsTimeStaysOff) {
  record_ = PipeSuggestionsSettingsStore{.enabled = true, .frequency_hours = 1};
  PipeSuggestionsScheduler scheduler(runtime_, services());
  scheduler.start(*record_);
  ASSERT_TRUE(next_wait());
  std::atomic<bool> turned_off = false;
  std::thread user;
  // The invitation has been shown and reads the settings to save its time: the user turns the
  // invitations off meanwhile, and is given up to a second to get through.
  read_hook_ = [&] {
    user = std::thread([&] {
      EXPECT_TRUE(scheduler.update(false, 1));
      turned_off = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!turned_off && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  };
  read_hook_armed_ = true;
  pass_wait(1);
  // Both saves done: the user's, and the invitation's of its time.
  ASSERT_TRUE(pipe_schedule_eventually([&] { return turned_off.load() && record()->last_shown_at.has_value(); }));
  user.join();
  EXPECT_FALSE(record()->enabled) << "the invitation's save undid the user's off";
  EXPECT_FALSE(scheduler.running());
}

TEST_F(PipeSuggestionsTest, StartingAgainReplacesTheTaskInsteadOfAddingOne) {
  PipeSuggestionsScheduler scheduler(runtime_, services());
  const PipeSuggestionsSettingsStore record{.enabled = true, .frequency_hours = 1};
  scheduler.start(record);
  ASSERT_EQ(next_wait(), base::Clock::duration(300s));
  clock_->advance(1s);
  scheduler.start(record);
  // The replaced task's wait (299 s left) is gone once only the new one's (300 s) is left.
  ASSERT_TRUE(pipe_schedule_eventually([&] { return next_wait() == base::Clock::duration(300s); }));
  pass_wait(1);
  std::this_thread::sleep_for(50ms);  // a second task would show its own invitation now
  EXPECT_EQ(attempts(), 1) << "two tasks invite twice";
}

TEST_F(PipeSuggestionsTest, AutoStartWaitsThenStartsOnlyAnEnabledRecord) {
  struct Case {
    const char* what;
    std::optional<PipeSuggestionsSettingsStore> record;
    bool starts;
  };
  const Case cases[] = {
      {"no record", std::nullopt, false},
      {"off", PipeSuggestionsSettingsStore{.enabled = false}, false},
      {"on", PipeSuggestionsSettingsStore{.enabled = true, .frequency_hours = 3}, true},
  };
  for (const Case& c : cases) {
    test::LogCapture log("brindlewood::pipe_suggestions_scheduler");
    record_ = c.record;
    PipeSuggestionsScheduler scheduler(runtime_, services());
    base::TaskHandle auto_start = runtime_.spawn(scheduler.auto_start(10s), "auto-start");
    EXPECT_EQ(next_wait(), base::Clock::duration(10s)) << c.what;
    EXPECT_FALSE(scheduler.running()) << c.what;
    clock_->advance(10s);
    ASSERT_TRUE(auto_start.join_blocking(base::deadline_after(10s))) << c.what;
    EXPECT_EQ(scheduler.running(), c.starts) << c.what;
    EXPECT_EQ(log.contains("info: pipe suggestions: auto-starting scheduler from saved settings"), c.starts) << c.what;
    EXPECT_EQ(log.contains("debug: pipe suggestions: auto-start skipped (not enabled)"), !c.starts) << c.what;
    if (c.starts) {
      EXPECT_EQ(next_wait(), base::Clock::duration(300s)) << "never shown: five minutes";
    }
  }
}

}  // namespace
}  // namespace glimmerbox::app
