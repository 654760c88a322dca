// The upload loop's status cells and the download loop's back-off.

#include "glimmerbox/engine/sync/sync_loops.h"

#include <gtest/gtest.h>

#include "glimmerbox/base/runtime.h"

#include <thread>

namespace glimmerbox::engine::sync {
namespace {

using core::sync::SyncEvent;
using namespace std::chrono_literals;

TEST(SyncLoopsTest, DownloadWaitsGrowFromTheThirdFailureUpToHalfAnHour) {
  struct Case {
    std::chrono::seconds interval;
    std::uint32_t failures;
    std::chrono::seconds wait;
  };
  const Case cases[] = {
      {300s, 0, 300s}, {300s, 1, 300s}, {300s, 2, 300s}, {300s, 3, 600s}, {300s, 4, 1200s},
      {300s, 5, 1800s}, {300s, 40, 1800s}, {60s, 5, 480s}, {std::chrono::seconds(INT64_MAX / 2), 3, 1800s},
  };
  for (const Case& c : cases) EXPECT_EQ(download_wait(c.interval, c.failures), c.wait) << c.failures;
}

TEST(SyncLoopsTest, UploadLoopKeepsTheCellsAndEndsOnStopped) {
  base::Runtime runtime;
  auto [sender, receiver] = base::make_channel<SyncEvent>(64);
  SyncStatusCells cells;
  auto loop = runtime.spawn(run_sync_upload_loop(std::move(receiver), cells));
  const auto send = [&sender](SyncEvent event) { ASSERT_TRUE(sender.send_blocking(std::move(event))); };
  const auto settle = [] { std::this_thread::sleep_for(50ms); };

  send(SyncEvent{SyncEvent::Kind::kCycleStarted});
  settle();
  EXPECT_TRUE(cells.is_syncing->get());
  SyncEvent failed{SyncEvent::Kind::kCycleFailed};
  failed.error = "key error: sync not initialized";
  send(failed);
  settle();
  EXPECT_FALSE(cells.is_syncing->get());
  EXPECT_EQ(cells.last_error->get(), "key error: sync not initialized");
  EXPECT_FALSE(cells.last_sync->get());  // a failed cycle sets no sync time
  send(SyncEvent{SyncEvent::Kind::kProgress});
  send(SyncEvent{SyncEvent::Kind::kCycleCompleted});
  settle();
  ASSERT_TRUE(cells.last_sync->get());
  EXPECT_TRUE(cells.last_sync->get()->ends_with("+00:00"));
  EXPECT_FALSE(cells.last_error->get());  // a completed cycle clears the error
  send(SyncEvent{SyncEvent::Kind::kStopped});
  EXPECT_TRUE(loop.join_blocking(base::deadline_after(5s)));
}

}  // namespace
}  // namespace glimmerbox::engine::sync
