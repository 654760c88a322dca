#include "glimmerbox/screen/vision_metrics.h"

#include "glimmerbox/base/json.h"

#include <gtest/gtest.h>

namespace glimmerbox::screen {
namespace {

using namespace std::chrono_literals;

TEST(VisionMetrics, FreshSnapshotAndJsonForm) {
  VisionPipelineMetrics metrics;
  const auto s = metrics.snapshot();
  EXPECT_EQ(s.frames_captured, 0u);
  EXPECT_EQ(s.frame_drop_rate, 0);
  EXPECT_EQ(s.avg_db_latency_ms, 0);
  EXPECT_FALSE(s.time_to_first_frame_ms);
  const auto json = base::write_json(s);
  EXPECT_TRUE(json["time_to_first_frame_ms"].is_null());
  EXPECT_EQ(json.begin().key(), "uptime_secs");
  EXPECT_EQ((--json.end()).key(), "last_capture_attempt_ts");
  EXPECT_EQ(json.size(), 19u);
}

TEST(VisionMetrics, LatencyRingDropRateAndFirstFrame) {
  VisionPipelineMetrics metrics;
  for (int i = 0; i < 50; ++i) metrics.record_db_write(40ms);
  for (int i = 0; i < 200; ++i) {
    metrics.record_frame_captured();
    metrics.record_db_write(10ms);
  }
  auto s = metrics.snapshot();
  EXPECT_EQ(s.frames_db_written, 250u);
  EXPECT_DOUBLE_EQ(s.avg_db_latency_ms, 10.0);  // the 200 most recent writes only
  EXPECT_DOUBLE_EQ(s.frame_drop_rate, 1.0 - 250.0 / 200.0);  // more written than captured: negative
  ASSERT_TRUE(s.time_to_first_frame_ms);
  const double first = *s.time_to_first_frame_ms;
  metrics.record_db_write(1ms);
  EXPECT_EQ(*metrics.snapshot().time_to_first_frame_ms, first);
  EXPECT_GT(s.last_db_write_ts, 1'700'000'000u);

  metrics.record_ocr(3ms);
  metrics.record_ocr(5ms);
  EXPECT_DOUBLE_EQ(metrics.snapshot().avg_ocr_latency_ms, 4.0);
}

}  // namespace
}  // namespace glimmerbox::screen
