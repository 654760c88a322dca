#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "glimmerbox/base/interval.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/supervisor.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/base/timeout.h"

namespace glimmerbox::base {
namespace {

using namespace std::chrono_literals;

// Collects panics for the duration of a test.
class PanicRecorder {
 public:
  PanicRecorder() {
    previous_ = set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mutex_);
      panics_.push_back(info);
    });
  }
  ~PanicRecorder() { set_panic_hook(previous_); }
  std::vector<PanicInfo> panics() {
    std::lock_guard lock(mutex_);
    return panics_;
  }

 private:
  std::mutex mutex_;
  std::vector<PanicInfo> panics_;
  PanicHook previous_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  PanicRecorder panics_;
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(RuntimeTest, BlockingWorkRunsOffTheWorkersAndReturnsItsResult) {
  auto result = runtime_.block_on([]() -> Task<std::pair<std::string, std::string>> {
    std::string worker = current_thread_name();
    std::string blocking = co_await spawn_blocking([] { return current_thread_name(); });
    co_return std::make_pair(worker, blocking);
  }());
  EXPECT_EQ(result.first, "glimmerbox-worker");
  EXPECT_EQ(result.second, "glimmerbox-blocking");

  EXPECT_THROW(runtime_.block_on(spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); })),
               std::runtime_error);
}

TEST_F(RuntimeTest, EscapedExceptionIsReportedAsPanicOfTheTask) {
  auto handle = runtime_.spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("index out of range");
  }(), "frame-writer");
  ASSERT_TRUE(handle.join_blocking(deadline_after(5s)));
  auto panics = panics_.panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].context, "task frame-writer");
  EXPECT_EQ(panics[0].message, "index out of range");
  EXPECT_EQ(panics[0].thread, "glimmerbox-worker");
}

TEST_F(RuntimeTest, CancelStopsAWaitingTaskWithoutAPanic) {
  std::atomic<bool> reached_end{false};
  auto handle = runtime_.spawn([](std::atomic<bool>& reached) -> Task<void> {
    co_await sleep_for(1h);
    reached = true;
  }(reached_end));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(handle.finished());
  handle.cancel();
  ASSERT_TRUE(handle.join_blocking(deadline_after(5s)));
  EXPECT_FALSE(reached_end);
  EXPECT_TRUE(panics_.panics().empty());
}

TEST_F(RuntimeTest, ShutdownCancelsRunningTasks) {
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto handle = rt.spawn(sleep_for(1h));
  const auto start = Clock::now();
  rt.shutdown(2s);
  EXPECT_TRUE(handle.finished());
  EXPECT_LT(Clock::now() - start, 1s);
}

// Handles kept by long-lived objects outlive the runtime their task ran on; using or dropping
// one then must not reach into the runtime's freed strand service (a second runtime in the same
// process used to crash on exactly that).
TEST_F(RuntimeTest, HandlesOutliveTheirRuntime) {
  TaskHandle ended;
  TaskHandle cancelled;
  TaskHandle abandoned;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    ended = rt.spawn([]() -> Task<void> { co_return; }(), "ended");
    ASSERT_TRUE(ended.join_blocking(deadline_after(5s)));
    cancelled = rt.spawn(sleep_for(1h), "cancelled");
    // Busy on the blocking pool past the grace period: the runtime gives up on it.
    abandoned = rt.spawn(spawn_blocking([] { std::this_thread::sleep_for(200ms); }), "abandoned");
    std::this_thread::sleep_for(20ms);
    rt.shutdown(10ms);
    EXPECT_TRUE(cancelled.finished());
    EXPECT_TRUE(abandoned.finished()) << "an abandoned task's joiners would wait for ever";
    EXPECT_TRUE(abandoned.join_blocking(deadline_after(1s)));
    const TaskHandle late = rt.spawn(sleep_for(1h), "late");
    EXPECT_TRUE(late.finished()) << "a shut-down runtime runs nothing more";
  }
  for (const TaskHandle* handle : {&ended, &cancelled, &abandoned}) {
    handle->cancel();
    EXPECT_TRUE(handle->finished());
  }
  Runtime next(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  ended = next.spawn(sleep_for(1ms), "replacing");  // drops the old state while `next` runs
  cancelled = TaskHandle();
  abandoned = TaskHandle();
  EXPECT_TRUE(ended.join_blocking(deadline_after(5s)));
}

TEST_F(RuntimeTest, TimeLimitCancelsTheSlowOperation) {
  std::atomic<bool> saw_cancellation{false};
  auto slow = [&]() -> Task<int> {
    try {
      co_await sleep_for(1h);
    } catch (const boost::system::system_error&) {
      saw_cancellation = true;
      throw;
    }
    co_return 1;
  };
  const auto start = Clock::now();
  auto r = runtime_.block_on(with_timeout(30ms, slow()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::kTimeout);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(saw_cancellation) << "the wrapped operation must be cancelled, not left running";

  auto fast = runtime_.block_on(with_timeout(5s, []() -> Task<int> { co_return 42; }()));
  EXPECT_EQ(fast.value(), 42);
}

TEST_F(RuntimeTest, TimeLimitRethrowsAnEarlyFailureAtOnce) {
  const auto start = Clock::now();
  EXPECT_THROW(runtime_.block_on(with_timeout(10s, []() -> Task<void> {
                 co_await sleep_for(1ms);
                 throw std::invalid_argument("bad frame");
               }())),
               std::invalid_argument);
  EXPECT_LT(Clock::now() - start, 2s) << "a failure must not wait for the time limit";
}

// "At once" is told apart from "after a period" by less than a period, measured from the
// moment the tick was asked for: a loaded machine's late wake-ups (a sleep that overshot by
// 60 ms) stay out of it.
constexpr auto kTickPeriod = 100ms;

TEST_F(RuntimeTest, IntervalFiresFirstTickAtOnceAndDoesNotBurst) {
  auto ticks = runtime_.block_on([]() -> Task<std::vector<Clock::duration>> {
    Interval interval(kTickPeriod);
    std::vector<Clock::duration> at;
    const auto start = Clock::now();
    co_await interval.tick();
    at.push_back(Clock::now() - start);
    co_await interval.tick();
    at.push_back(Clock::now() - start);
    co_await sleep_for(3 * kTickPeriod + kTickPeriod / 2);  // miss about three periods
    at.push_back(Clock::now() - start);
    co_await interval.tick();  // late: at once
    at.push_back(Clock::now() - start);
    co_await interval.tick();  // then one full period, not a burst of the missed ones
    at.push_back(Clock::now() - start);
    co_return at;
  }());
  ASSERT_EQ(ticks.size(), 5u);
  EXPECT_LT(ticks[0], kTickPeriod);
  EXPECT_GE(ticks[1], kTickPeriod);
  EXPECT_LT(ticks[3] - ticks[2], kTickPeriod);
  EXPECT_GE(ticks[4] - ticks[3], kTickPeriod);
}

TEST_F(RuntimeTest, SupervisorRestartsAFailingTaskUntilCancelled) {
  std::atomic<int> starts{0};
  auto handle = supervise(
      runtime_, "flaky",
      [&]() -> Task<void> {
        int n = ++starts;
        if (n == 1) throw std::runtime_error("first run fails");
        if (n == 2) co_return;  // returning on its own is unexpected too
        co_await sleep_for(1h);
      },
      SupervisorOptions{.initial_backoff = 5ms, .max_backoff = 20ms, .healthy_after = 1h});
  const auto deadline = deadline_after(5s);
  while (starts.load() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(starts.load(), 3);
  auto panics = panics_.panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].context, "task flaky");

  handle.cancel();
  ASSERT_TRUE(handle.join_blocking(deadline_after(5s)));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(starts.load(), 3) << "a cancelled supervisor must not restart its task";
  EXPECT_EQ(panics_.panics().size(), 1u);
}

TEST(ThreadTest, NamedThreadKeepsItsFullNameAndReportsPanics) {
  PanicRecorder recorder;
  std::string seen;
  auto t = spawn_thread("glimmerbox-audio-capture-0", [&] {
    seen = current_thread_name();
    throw std::logic_error("device vanished");
  });
  t.join();
  EXPECT_EQ(seen, "glimmerbox-audio-capture-0");
  auto panics = recorder.panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].thread, "glimmerbox-audio-capture-0");
  EXPECT_EQ(panics[0].message, "device vanished");
  EXPECT_EQ(current_thread_name(), "main");
}

}  // namespace
}  // namespace glimmerbox::base
