#include "glimmerbox/engine/monitoring/pipeline_reporters.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::engine::monitoring {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(ApiUsageTest, EmptyWindowSendsNothingAndACountResetsTheCounter) {
  ApiRequestCounter counter{0};
  EXPECT_FALSE(take_api_usage(counter).has_value());
  for (int i = 0; i < 3; ++i) count_api_request(counter);
  EXPECT_EQ(take_api_usage(counter), (Json{{"request_count", 3}}));
  EXPECT_EQ(counter.load(), 0u);
  EXPECT_FALSE(take_api_usage(counter).has_value());
}

TEST(ApiUsageTest, RequestsRacingTheExchangeAreCountedExactlyOnce) {
  ApiRequestCounter counter{0};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50000;
  std::atomic<bool> done{false};
  std::uint64_t reported = 0;
  std::thread reporter([&] {
    while (!done.load()) {
      if (auto p = take_api_usage(counter)) reported += (*p)["request_count"].get<std::uint64_t>();
    }
  });
  std::vector<std::thread> requests;
  for (int t = 0; t < kThreads; ++t) {
    requests.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) count_api_request(counter);
    });
  }
  for (auto& t : requests) t.join();
  done = true;
  reporter.join();
  if (auto p = take_api_usage(counter)) reported += (*p)["request_count"].get<std::uint64_t>();
  EXPECT_EQ(reported, std::uint64_t{kThreads} * kPerThread);
}

TEST(VisionHealthTest, NoEventBeforeTheFirstFrameThenEveryFieldInOrder) {
  server::VisionMetricsSnapshot s;
  EXPECT_FALSE(vision_health_properties(s).has_value());

  s.uptime_secs = 61.5;
  s.frames_captured = 10;
  s.frames_skipped = 1;
  s.ocr_completed = 2;
  s.ocr_cache_hits = 3;
  s.ocr_cache_misses = 4;
  s.avg_ocr_latency_ms = 12.5;
  s.frames_video_written = 5;
  s.frames_db_written = 6;
  s.frames_dropped = 7;
  s.avg_db_latency_ms = std::numeric_limits<double>::quiet_NaN();
  s.frame_drop_rate = 0.25;
  s.capture_fps_actual = std::numeric_limits<double>::infinity();
  s.ocr_queue_depth = 8;
  s.video_queue_depth = 9;
  s.pipeline_stall_count = 11;
  s.last_db_write_ts = 1700000000;  // not part of the event
  auto p = vision_health_properties(s);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(base::dump_json(*p),
            R"({"uptime_secs":61.5,"frames_captured":10,"frames_skipped":1,"ocr_completed":2,"ocr_cache_hits":3,)"
            R"("ocr_cache_misses":4,"avg_ocr_latency_ms":12.5,"frames_video_written":5,"frames_db_written":6,)"
            R"("frames_dropped":7,"avg_db_latency_ms":null,"frame_drop_rate":0.25,"capture_fps_actual":null,)"
            R"("time_to_first_frame_ms":null,"ocr_queue_depth":8,"video_queue_depth":9,"pipeline_stall_count":11})");

  s.time_to_first_frame_ms = 840.0;
  EXPECT_EQ((*vision_health_properties(s))["time_to_first_frame_ms"], 840.0);
}

TEST(AudioHealthTest, SentWhenChunksOrRejectionsAndListsDevices) {
  server::AudioMetricsSnapshot s;
  EXPECT_FALSE(audio_health_properties(s, {}).has_value());

  s.vad_rejected = 4;  // every chunk rejected by voice activity: still reported
  auto silent = audio_health_properties(s, {});
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ((*silent)["audio_devices"], Json::array());
  EXPECT_EQ((*silent)["audio_device_count"], 0);

  s.chunks_sent = 9;
  s.words_per_minute = std::numeric_limits<double>::quiet_NaN();
  auto p = audio_health_properties(s, {{"Mic 1", true}, {"Speakers", false}});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)["audio_devices"], (Json::array({"Mic 1 (input)", "Speakers (output)"})));
  EXPECT_EQ((*p)["audio_device_count"], 2);
  EXPECT_TRUE((*p)["words_per_minute"].is_null());
  std::vector<std::string> keys;
  for (auto& [key, value] : p->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "uptime_secs", "chunks_sent", "chunks_channel_full", "stream_timeouts", "chunks_received",
                      "process_errors", "vad_passed", "vad_rejected", "avg_speech_ratio", "transcriptions_completed",
                      "transcriptions_empty", "transcription_errors", "db_inserted", "db_duplicates_blocked",
                      "db_overlaps_trimmed", "total_words", "segments_deferred", "segments_batch_processed",
                      "batch_pause_events", "batch_resume_events", "vad_passthrough_rate", "words_per_minute",
                      "audio_level_rms", "audio_devices", "audio_device_count"}));
}

// Records what the reporters send.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  AnalyticsSink sink() {
    return [this](std::string event, Json properties) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::move(event), std::move(properties));
    };
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& e : events) n += e.first == name;
    return n;
  }
};

class FakeVision : public server::VisionMetricsSource {
 public:
  server::VisionMetricsSnapshot snapshot() const override {
    server::VisionMetricsSnapshot s;
    s.frames_captured = frames.load();
    return s;
  }
  std::atomic<std::uint64_t> frames{0};
};

TEST(ReporterTasksTest, FirstCycleAtOnceThenOnePerPeriod) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  Recorder recorder;
  auto counter = std::make_shared<ApiRequestCounter>(5);
  auto vision = std::make_shared<FakeVision>();
  runtime.spawn(run_api_usage_reporter(counter, recorder.sink(), 1h));
  auto handle = runtime.spawn(run_vision_health_reporter(vision, recorder.sink(), 20ms));

  const auto wait_until = [](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return condition();
  };
  EXPECT_TRUE(wait_until([&] { return recorder.count("api_usage_5min") == 1; }))
      << "the first usage cycle runs as soon as the task starts";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count("vision_pipeline_health"), 0u) << "no frame captured yet: nothing sent";
  vision->frames = 1;
  EXPECT_TRUE(wait_until([&] { return recorder.count("vision_pipeline_health") >= 3; }))
      << "once a frame was captured, one event per period even when nothing changes";
  EXPECT_EQ(recorder.count("api_usage_5min"), 1u);
  runtime.shutdown(1s);
}

}  // namespace
}  // namespace glimmerbox::engine::monitoring
