#pragma once
// The clock of code whose waits a test drives by hand: the monotonic now, the wall clock, and a
// wait until a monotonic instant. Code that takes one uses the system's by default; a test
// gives it a manual clock whose waits end only when the test moves the time on, so the test
// neither sleeps nor depends on how fast the machine is.

#include <cstdint>
#include <memory>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

// Implementations are thread-safe.
class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // The monotonic clock.
  [[nodiscard]] virtual Deadline now() const = 0;
  // Milliseconds since the Unix epoch on the wall clock; a clock set before 1970 gives 0.
  [[nodiscard]] virtual std::uint64_t unix_ms() const = 0;
  // Suspends until now() has reached `deadline` (at once when it has). Cancellation of the
  // awaiting coroutine ends the wait with the usual operation_aborted exception.
  virtual Task<void> sleep_until(Deadline deadline) = 0;

  // Saturates at kNoDeadline, as deadline_after does.
  Task<void> sleep_for(Clock::duration duration) {
    const Deadline start = now();
    return sleep_until(duration >= kNoDeadline - start ? kNoDeadline : start + duration);
  }
};

// The system's clocks and the runtime's timers; one shared instance.
std::shared_ptr<TimeSource> system_time_source();

}  // namespace glimmerbox::base
