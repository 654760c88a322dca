#pragma once
// Polling for a condition another thread or process brings about: tests wait for what the
// product really does instead of sleeping a guessed time.

#include <chrono>
#include <thread>

namespace glimmerbox::test {

// True once `done()` is true; false when it is still false after `limit`. The condition is
// checked once more at the deadline so a slow machine that got there late still passes.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(done());
}

}  // namespace glimmerbox::test
