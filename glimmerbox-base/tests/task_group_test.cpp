// when_all and first_of: values in argument order, the first failure, exceptions as errors,
// losers and the rest of a failed group cancelled (and seen to end before the call returns),
// the caller's own cancellation, empty input.

#include "glimmerbox/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "glimmerbox/base/oneshot.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::base {
namespace {

using namespace std::chrono_literals;

// Counts the hanging tasks that started, and those that saw their cancellation.
struct Cancellations {
  std::atomic<int> started{0};
  std::atomic<int> seen{0};
};

// Sleeps an hour unless cancelled; notes the cancellation.
template <class T>
Task<T> hang(Cancellations& cancellations) {
  ++cancellations.started;
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
    ++cancellations.seen;
    throw;
  }
  throw std::logic_error("an hour passed");
}

template <class T>
Task<T> after(Clock::duration delay, T value) {
  co_await sleep_for(delay);
  co_return value;
}

Task<Result<int>> failing_after(Clock::duration delay, std::string message) {
  co_await sleep_for(delay);
  co_return fail(ErrorCode::kNotFound, std::move(message));
}

Task<void> nothing() { co_return; }

class TaskGroupTest : public ::testing::Test {
 protected:
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(TaskGroupTest, WhenAllReturnsEveryValueInArgumentOrderAndRunsTheTasksTogether) {
  // The first task can end only once the third has run: run one after the other, the group
  // would never end.
  auto [reply, answer] = make_oneshot<int>();
  auto waits_for_third = [](OneShotReceiver<int> answer) -> Task<Result<int>> {
    auto receiving = answer.recv(deadline_after(5s));
    co_return co_await std::move(receiving);
  }(std::move(answer));
  auto third = [](OneShotSender<int> reply) -> Task<std::string> {
    co_await sleep_for(1ms);
    reply.send(7);
    co_return "third";
  }(std::move(reply));
  auto all = runtime_.block_on(when_all(std::move(waits_for_third), after(20ms, 2.5), std::move(third), nothing()));
  ASSERT_TRUE(all) << all.error().message;
  const auto& [seven, half, name, none] = *all;
  EXPECT_EQ(seven, 7);  // the Result unwrapped
  EXPECT_EQ(half, 2.5);
  EXPECT_EQ(name, "third");
  (void)none;

  // A list keeps list order, whatever order the tasks end in.
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(after((5 - i) * 5ms, i));
  auto listed = runtime_.block_on(when_all(std::move(tasks)));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(TaskGroupTest, WhenAllReturnsTheFirstFailureAndCancelsTheRest) {
  struct Case {
    const char* name;
    std::function<Task<Result<int>>()> failing;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"error value", [] { return failing_after(10ms, "no such frame"); }, ErrorCode::kNotFound, "no such frame"},
      {"exception",
       []() -> Task<Result<int>> {
         co_await sleep_for(10ms);
         throw std::runtime_error("index out of range");
       },
       ErrorCode::kInternal, "task failed: index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cancellations cancellations;
    // A later error must not replace the first one.
    std::vector<Task<Result<int>>> tasks;
    tasks.push_back(hang<Result<int>>(cancellations));
    tasks.push_back(c.failing());
    tasks.push_back(failing_after(2s, "later"));
    tasks.push_back(hang<Result<int>>(cancellations));
    const auto start = Clock::now();
    auto all = runtime_.block_on(when_all(std::move(tasks)));
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().code, c.code);
    EXPECT_EQ(all.error().message, c.message);
    EXPECT_LT(Clock::now() - start, 1s) << "the failure must not wait for the others";
    // Both hanging tasks were cancelled and had ended before the call returned.
    EXPECT_EQ(cancellations.seen.load(), 2);

    Cancellations tuple_cancellations;
    auto mixed = runtime_.block_on(when_all(hang<std::string>(tuple_cancellations), c.failing()));
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().message, c.message);
    EXPECT_EQ(tuple_cancellations.seen.load(), 1);
  }
}

TEST_F(TaskGroupTest, FirstOfReturnsTheFirstToEndAndStopsTheOthers) {
  Cancellations cancellations;
  auto first = runtime_.block_on(first_of(hang<int>(cancellations), after(10ms, std::string("fast")),
                                          hang<void>(cancellations)));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->index(), 1u);
  EXPECT_EQ(std::get<1>(*first), "fast");
  EXPECT_EQ(cancellations.seen.load(), 2);

  // The winner's value is handed back as it is, an error value included.
  std::vector<Task<Result<int>>> tasks;
  tasks.push_back(hang<Result<int>>(cancellations));
  tasks.push_back(failing_after(5ms, "gone"));
  auto listed = runtime_.block_on(first_of(std::move(tasks)));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->first, 1u);
  ASSERT_FALSE(listed->second);
  EXPECT_EQ(listed->second.error().message, "gone");
  EXPECT_EQ(cancellations.seen.load(), 3);

  // A winner that throws makes the call fail; the loser is still stopped.
  auto thrown = runtime_.block_on(first_of(hang<int>(cancellations), []() -> Task<int> {
    co_await sleep_for(5ms);
    throw std::invalid_argument("bad frame");
  }()));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code, ErrorCode::kInternal);
  EXPECT_EQ(thrown.error().message, "task failed: bad frame");
  EXPECT_EQ(cancellations.seen.load(), 4);
}

TEST_F(TaskGroupTest, CancellingTheCallerCancelsEveryTaskAndEndsTheCallWithIt) {
  std::atomic<int> panics{0};
  struct RestoreHook {
    PanicHook previous;
    ~RestoreHook() { set_panic_hook(previous); }
  } restore{set_panic_hook([&](const PanicInfo&) { ++panics; })};
  Cancellations cancellations;
  std::atomic<bool> returned{false};
  auto waiting_all = runtime_.spawn([](Cancellations& c, std::atomic<bool>& returned) -> Task<void> {
    auto all = when_all(hang<int>(c), hang<void>(c));
    (void)co_await std::move(all);
    returned = true;
  }(cancellations, returned));
  auto waiting_first = runtime_.spawn([](Cancellations& c, std::atomic<bool>& returned) -> Task<void> {
    auto first = first_of(hang<int>(c), hang<void>(c));
    (void)co_await std::move(first);
    returned = true;
  }(cancellations, returned));
  const auto deadline = Clock::now() + 5s;
  while (cancellations.started.load() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(cancellations.started.load(), 4);
  waiting_all.cancel();
  waiting_first.cancel();
  ASSERT_TRUE(waiting_all.join_blocking(deadline_after(5s)));
  ASSERT_TRUE(waiting_first.join_blocking(deadline_after(5s)));
  EXPECT_EQ(cancellations.seen.load(), 4);
  EXPECT_FALSE(returned) << "a cancelled caller must not carry on as if the tasks had failed";
  EXPECT_EQ(panics.load(), 0) << "the caller's cancellation is no panic";
}

TEST_F(TaskGroupTest, EmptyInput) {
  auto none = runtime_.block_on(when_all(std::vector<Task<int>>{}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty_tuple = runtime_.block_on(when_all());
  EXPECT_TRUE(empty_tuple);
  auto no_first = runtime_.block_on(first_of(std::vector<Task<void>>{}));
  ASSERT_FALSE(no_first);
  EXPECT_EQ(no_first.error().code, ErrorCode::kInvalidInput);
}

}  // namespace
}  // namespace glimmerbox::base
