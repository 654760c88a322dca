#pragma once
// Periodic ticks for a coroutine loop. The first tick completes at once, later ticks one period
// after the previous one. A tick that is late (the loop body ran longer than a period, or the
// machine slept) completes at once and the schedule restarts from it: missed ticks are not
// replayed in a burst. Used by one coroutine at a time.

#include <chrono>
#include <memory>

#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

class Interval {
 public:
  explicit Interval(Clock::duration period);
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  Task<void> tick();
  // Makes the next tick come one full period from now.
  void reset();
  Clock::duration period() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::base
