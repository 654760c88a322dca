#pragma once
// A clock that moves only when the test moves it. Waits on it end when advance() carries now()
// to their deadline, so a test of timed behaviour neither sleeps nor depends on the machine's
// speed. The wall clock moves with the monotonic one. Thread-safe: the code under test waits on
// its runtime while the test thread reads and advances.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/time_source.h"

namespace glimmerbox::test {

class ManualClock final : public base::TimeSource {
 public:
  // Starts at the current system time, so instants compare sensibly with the real clock's.
  ManualClock() : start_(base::Clock::now()), now_(start_), start_unix_ms_(base::system_time_source()->unix_ms()) {}

  base::Deadline now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::uint64_t unix_ms() const override {
    std::lock_guard lock(mutex_);
    return start_unix_ms_ + static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count());
  }

  base::Task<void> sleep_until(base::Deadline deadline) override {
    std::list<base::Deadline>::iterator entry;
    {
      std::lock_guard lock(mutex_);
      if (now_ >= deadline) co_return;
      entry = sleepers_.insert(sleepers_.end(), deadline);
    }
    // Leaves the list however the wait ends, cancellation included.
    struct Leave {
      ManualClock* clock;
      std::list<base::Deadline>::iterator entry;
      ~Leave() {
        std::lock_guard lock(clock->mutex_);
        clock->sleepers_.erase(entry);
      }
    } leave{this, entry};
    auto waiting = base::wait_for_value(moved_, base::kNoDeadline, [this, deadline]() -> std::optional<bool> {
      std::lock_guard lock(mutex_);
      if (now_ >= deadline) return true;
      return std::nullopt;
    });
    (void)co_await std::move(waiting);
  }

  // Moves the time on by `step` and wakes the waits it reaches.
  void advance(base::Clock::duration step) {
    {
      std::lock_guard lock(mutex_);
      now_ += step;
    }
    moved_.notify_all();
  }

  // The earliest deadline of a wait that is still asleep (its deadline not yet reached); none
  // when nothing waits on this clock, or every wait is about to wake.
  std::optional<base::Deadline> next_wake() const {
    std::lock_guard lock(mutex_);
    std::optional<base::Deadline> earliest;
    for (base::Deadline deadline : sleepers_) {
      if (deadline > now_ && (!earliest || deadline < *earliest)) earliest = deadline;
    }
    return earliest;
  }
  bool asleep() const { return next_wake().has_value(); }

  // Moves the time to the next wake-up, if any wait is asleep.
  void advance_to_next_wake() {
    if (auto wake = next_wake()) advance(*wake - now());
  }

 private:
  mutable std::mutex mutex_;
  const base::Deadline start_;
  base::Deadline now_;
  const std::uint64_t start_unix_ms_;
  std::list<base::Deadline> sleepers_;
  base::Notifier moved_;
};

}  // namespace glimmerbox::test
