// The asynchronous read-write lock: shared readers, one writer, and a waiting writer that keeps
// new readers out.

#include "glimmerbox/base/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "glimmerbox/base/runtime.h"

namespace glimmerbox::base {
namespace {

TEST(RwLockTest, AWaitingWriterGetsInOnceTheReadersInsideLetGo) {
  Runtime runtime;
  RwLock lock;
  auto first = lock.read_blocking();
  auto second = lock.read_blocking();  // readers share
  std::atomic<int> stage{0};
  auto writer = runtime.spawn([](RwLock& l, std::atomic<int>& s) -> Task<void> {
    auto writing = l.write();
    RwLock::WriteGuard guard = co_await std::move(writing);
    s = 1;
    auto sleeping = sleep_for(std::chrono::milliseconds(50));
    co_await std::move(sleeping);
    s = 2;
  }(lock, stage));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 0);
  // A newcomer waits behind the writer, not beside the readers.
  std::atomic<bool> late_reader{false};
  auto reader = runtime.spawn([](RwLock& l, std::atomic<int>& s, std::atomic<bool>& done) -> Task<void> {
    auto reading = l.read();
    RwLock::ReadGuard guard = co_await std::move(reading);
    EXPECT_EQ(s.load(), 2);  // only after the writer has finished
    done = true;
  }(lock, stage, late_reader));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(late_reader.load());
  first.release();
  EXPECT_EQ(stage.load(), 0);
  second.release();
  ASSERT_TRUE(writer.join_blocking(deadline_after(std::chrono::seconds(5))));
  ASSERT_TRUE(reader.join_blocking(deadline_after(std::chrono::seconds(5))));
  EXPECT_TRUE(late_reader.load());
}

TEST(RwLockTest, ACancelledWriterLetsReadersBackIn) {
  Runtime runtime;
  RwLock lock;
  auto held = lock.read_blocking();
  auto writer = runtime.spawn([](RwLock& l) -> Task<void> {
    auto writing = l.write();
    RwLock::WriteGuard guard = co_await std::move(writing);
  }(lock));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  writer.cancel();
  ASSERT_TRUE(writer.join_blocking(deadline_after(std::chrono::seconds(5))));
  auto another = runtime.block_on([](RwLock& l) -> Task<bool> {
    auto reading = l.read();
    RwLock::ReadGuard guard = co_await std::move(reading);
    co_return true;
  }(lock));
  EXPECT_TRUE(another);
}

}  // namespace
}  // namespace glimmerbox::base
