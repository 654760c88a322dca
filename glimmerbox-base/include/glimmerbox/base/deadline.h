#pragma once
// Deadlines: every wait in the project takes an absolute point on the monotonic clock, so a
// wait that is retried or split into steps keeps its original limit.

#include <chrono>

namespace glimmerbox::base {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Now plus `d`, saturating at kNoDeadline instead of overflowing.
inline Deadline deadline_after(Clock::duration d) {
  return d >= Deadline::max() - Clock::now() ? kNoDeadline : Clock::now() + d;
}

// A duration as fractional milliseconds, as logs and figures show it.
[[nodiscard]] constexpr double milliseconds_of(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace glimmerbox::base
