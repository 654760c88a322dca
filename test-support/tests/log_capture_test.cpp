// Captures that start and end while other threads log through the same target: each capture
// sees what was logged while it lived, and nothing breaks for the loggers meanwhile.

#include "glimmerbox/test/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/base/log.h"

namespace glimmerbox::test {
namespace {

TEST(LogCapture, StartsAndEndsWhileOtherThreadsLog) {
  constexpr const char* kTarget = "glimmerbox_test::log_capture";
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!stop) base::logger(kTarget)->debug("busy");
    });
  }
  for (int round = 0; round < 200; ++round) {
    LogCapture outer(kTarget);
    {
      LogCapture inner(kTarget);
      base::logger(kTarget)->info("round {}", round);
      EXPECT_TRUE(inner.find("round " + std::to_string(round))) << round;
    }
    EXPECT_TRUE(outer.find("round " + std::to_string(round))) << "a capture ending leaves the others";
  }
  stop = true;
  for (auto& writer : writers) writer.join();
}

}  // namespace
}  // namespace glimmerbox::test
