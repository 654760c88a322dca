// The transcription hook the engine gives the audio manager: each stored transcription reaches
// the hot frame cache (and its live subscribers) under its capture time, without the caller
// waiting on the cache.
#include "glimmerbox/engine/audio/transcription_feed.h"

#include <gtest/gtest.h>

#include <limits>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/capture/hot_frame_cache.h"

namespace glimmerbox::engine::audio_devices {
namespace {

TEST(TranscriptionFeed, CaptureTimeIsFloorSecondsOrNowOutsideTheRange) {
  const base::Timestamp now = *base::parse_rfc3339("2026-05-01T12:00:00Z");
  struct Case {
    std::int64_t seconds;
    std::string key;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1767225600, "2026-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::max(), "2026-05-01T12:00:00Z"},
      {std::numeric_limits<std::int64_t>::min(), "2026-05-01T12:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    audio::TranscriptionEvent event;
    event.timestamp = c.seconds;
    EXPECT_EQ(hot_audio_entry(event, now).timestamp, *base::parse_rfc3339(c.key));
  }
}

TEST(TranscriptionFeed, StoredTranscriptionReachesTheCacheAndItsSubscribers) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto cache = capture::HotFrameCache::create();
  auto live = cache->subscribe_audio();
  auto feed = make_transcription_feed(runtime, cache);

  audio::TranscriptionEvent event{0.5, 2.5, 4, "my number is [REDACTED]", "Desk Mic (input)",
                                  "/data/Desk Mic (input)_2026-05-01_12-00-00.mp4", 17, 2.0, 0, true};
  event.timestamp = base::to_unix_seconds(base::now_utc());
  (*feed)(event);

  auto got = live.recv_blocking(base::Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(got && *got);
  const capture::HotAudioEntry& entry = **got;
  EXPECT_EQ(base::to_unix_seconds(entry.timestamp), event.timestamp);
  EXPECT_EQ(entry.audio.transcription, "my number is [REDACTED]");
  EXPECT_EQ(entry.audio.device_name, "Desk Mic (input)");
  EXPECT_TRUE(entry.audio.is_input);
  EXPECT_EQ(entry.audio.audio_chunk_id, 17);
  EXPECT_EQ(entry.audio.speaker_id, 4);
  EXPECT_EQ(entry.audio.start_time, 0.5);
  EXPECT_EQ(entry.audio.end_time, 2.5);
  EXPECT_EQ(entry.audio.duration_secs, 2.0);
  const auto around = cache->audio_around(entry.timestamp);
  ASSERT_EQ(around.size(), 1u);
  EXPECT_EQ(around[0], entry.audio);
  runtime.shutdown();
}

}  // namespace
}  // namespace glimmerbox::engine::audio_devices
