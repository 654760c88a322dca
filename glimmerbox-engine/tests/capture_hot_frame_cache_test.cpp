// The hot frame cache: ordering and replacement of frames, the 200-character preview, the day
// rollover on the first push of a new UTC day, the audio window, the broadcasts and the warm-up
// from the database.

#include "glimmerbox/engine/capture/hot_frame_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::engine::capture {
namespace {

using namespace std::chrono_literals;
using screen::CaptureTrigger;

using glimmerbox::test::at;

// A clock the test moves.
struct FakeClock {
  std::mutex mutex;
  base::Timestamp now;
  HotFrameCache::Now fn() {
    return [this] {
      std::lock_guard lock(mutex);
      return now;
    };
  }
  void set(base::Timestamp t) {
    std::lock_guard lock(mutex);
    now = t;
  }
};

PairedCaptureResult stored(std::int64_t id, base::Timestamp t, std::optional<std::string> text = "hello") {
  PairedCaptureResult r;
  r.frame_id = id;
  r.captured_at = t;
  r.snapshot_path = "/data/data/2026-12-17/" + std::to_string(id) + ".jpg";
  r.capture_trigger = "click";
  r.text = std::move(text);
  r.app_name = "Editor";
  return r;
}

HotAudioEntry audio_at(base::Timestamp t, std::string text) {
  HotAudioEntry e;
  e.timestamp = t;
  e.audio.transcription = std::move(text);
  e.audio.device_name = "mic";
  return e;
}

TEST(HotFrameCacheTest, FramesOrderByTimeThenIdAndSameKeyIsReplaced) {
  FakeClock clock;
  clock.set(at("2026-12-17T10:00:00Z"));
  auto cache = HotFrameCache::create(clock.fn());
  const auto t = at("2026-12-17T09:00:00Z");
  // Two monitors stored at the same instant: both kept, lower id first.
  cache->push("monitor_2", stored(8, t), CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  cache->push("monitor_1", stored(7, t), CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  cache->push("monitor_1", stored(5, t - 1s), CaptureTrigger::of(CaptureTrigger::Kind::kIdle));
  auto frames = cache->frames_between(t - 1h, t);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].frame_id, 5);
  EXPECT_EQ(frames[0].capture_trigger, "idle");
  EXPECT_EQ(frames[1].frame_id, 7);
  EXPECT_EQ(frames[1].device_name, "monitor_1");
  EXPECT_EQ(frames[2].frame_id, 8);
  EXPECT_EQ(frames[1].offset_index, 0);
  EXPECT_DOUBLE_EQ(frames[1].fps, 0.033);
  EXPECT_EQ(frames[1].video_path, "/data/data/2026-12-17/7.jpg");
  EXPECT_FALSE(frames[1].machine_id.has_value());

  // The same (time, id) again replaces the entry.
  auto again = stored(7, t, "changed");
  cache->push("monitor_1", again, CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  EXPECT_EQ(cache->frame_count(), 3u);
  EXPECT_EQ(cache->frames_between(t, t)[0].text, "changed");
  // The earliest live frame is where the coverage starts.
  EXPECT_EQ(cache->coverage_start(), t - 1s);
  // Bounds are inclusive; a reversed range is empty.
  EXPECT_EQ(cache->frames_between(t, t).size(), 2u);
  EXPECT_TRUE(cache->frames_between(t, t - 1s).empty());
}

TEST(HotFrameCacheTest, PreviewKeepsTheFirst200CharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "é";  // two bytes each
  auto frame = HotFrameCache::live_frame("monitor_1", stored(1, at("2026-12-17T09:00:00Z"), text),
                                         CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  EXPECT_EQ(frame.text.size(), 400u);
  auto none = HotFrameCache::live_frame("monitor_1", stored(1, at("2026-12-17T09:00:00Z"), std::nullopt),
                                        CaptureTrigger::app_switch("Mail"));
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.capture_trigger, "app_switch");
  // A stray continuation byte counts as one character and is never split from its sequence.
  EXPECT_EQ(utf8_prefix("\x80" "ab", 2), "\x80" "a");
  EXPECT_EQ(utf8_prefix("a\xe2\x82\xac" "b", 2), "a\xe2\x82\xac");
}

TEST(HotFrameCacheTest, FirstPushOfANewUtcDayEmptiesBothMaps) {
  FakeClock clock;
  clock.set(at("2026-12-17T23:59:59Z"));
  auto cache = HotFrameCache::create(clock.fn());
  EXPECT_EQ(cache->current_day(), 351u);
  const auto yesterday = at("2026-12-17T23:59:00Z");
  cache->push("monitor_1", stored(1, yesterday), CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  cache->push_audio(audio_at(yesterday, "late words"));
  EXPECT_TRUE(cache->is_current_day(yesterday));
  // Same day of the year, one year earlier: not the cache's day.
  EXPECT_FALSE(cache->is_current_day(at("2025-12-17T12:00:00Z")));

  clock.set(at("2026-12-18T00:00:01Z"));
  const auto today = at("2026-12-18T00:00:00Z");
  cache->push("monitor_1", stored(2, today), CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  auto frames = cache->frames_between(yesterday - 1h, today + 1h);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame_id, 2);
  EXPECT_TRUE(cache->audio_around(yesterday).empty());
  EXPECT_EQ(cache->coverage_start(), today);
  EXPECT_EQ(cache->current_day(), 352u);
  EXPECT_FALSE(cache->is_current_day(yesterday));
  EXPECT_TRUE(cache->is_current_day(today));

  // An audio entry is also a push of the day: after the next midnight it empties the frames.
  clock.set(at("2026-12-19T00:00:01Z"));
  cache->push_audio(audio_at(at("2026-12-18T23:00:00Z"), "old entry, new day"));
  EXPECT_EQ(cache->frame_count(), 0u);
  EXPECT_FALSE(cache->coverage_start().has_value());
  EXPECT_EQ(cache->audio_around(at("2026-12-18T23:00:00Z")).size(), 1u);
}

// A frame carries the audio that began up to a minute before it, never audio that began later:
// the caption strip dates an entry by the earliest frame carrying it.
TEST(HotFrameCacheTest, AudioAroundTakesTheMinuteUpToTheFrameAndNothingAfterIt) {
  FakeClock clock;
  clock.set(at("2026-12-17T12:00:00Z"));
  auto cache = HotFrameCache::create(clock.fn());
  const auto t = at("2026-12-17T11:00:00Z");
  cache->push_audio(audio_at(t - 60s, "before edge"));
  cache->push_audio(audio_at(t - 60s - 1ms, "too early"));
  cache->push_audio(audio_at(t + 1ms, "began after the frame"));
  cache->push_audio(audio_at(t + 60s, "a minute later"));
  cache->push_audio(audio_at(t, "same time a"));
  cache->push_audio(audio_at(t, "same time b"));
  auto around = cache->audio_around(t);
  ASSERT_EQ(around.size(), 3u);
  EXPECT_EQ(around[0].transcription, "before edge");
  EXPECT_EQ(around[1].transcription, "same time a");
  EXPECT_EQ(around[2].transcription, "same time b");

  cache->push("monitor_1", stored(3, t), CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  auto with_audio = cache->frames_with_audio_between(t, t);
  ASSERT_EQ(with_audio.size(), 1u);
  EXPECT_EQ(with_audio[0].audio.size(), 3u);
}

TEST(HotFrameCacheTest, CompactedFramesPointAtTheirChunk) {
  auto cache = HotFrameCache::create();
  const auto now = base::now_utc();
  cache->push("monitor_1", stored(1, now), CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  cache->push("monitor_1", stored(2, now + 1s), CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  const HotFrameCache::FrameRelocation moved[] = {{2, "/data/data/compact_monitor_1_1.mp4", 4, 0.5},
                                                  {99, "/elsewhere.mp4", 0, 1.0}};
  cache->relocate_frames(moved);
  auto frames = cache->frames_between(now, now + 1s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].video_path, "/data/data/2026-12-17/1.jpg");
  EXPECT_EQ(frames[1].video_path, "/data/data/compact_monitor_1_1.mp4");
  EXPECT_EQ(frames[1].offset_index, 4);
  EXPECT_DOUBLE_EQ(frames[1].fps, 0.5);
}

TEST(HotFrameCacheTest, BroadcastsReachSubscribersOnly) {
  auto cache = HotFrameCache::create();
  const auto now = base::now_utc();
  // No subscriber yet: the push is kept but sent to nobody, and a later subscriber starts fresh.
  cache->push("monitor_1", stored(1, now), CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  auto frames = cache->subscribe_frames();
  auto audio = cache->subscribe_audio();
  EXPECT_FALSE(frames.try_recv().has_value());
  cache->push("monitor_1", stored(2, now), CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  cache->push_audio(audio_at(now, "spoken"));
  auto frame = frames.try_recv();
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_EQ((*frame)->frame_id, 2);
  auto entry = audio.try_recv();
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  EXPECT_EQ((*entry)->audio.transcription, "spoken");
}

// A chunk transcribed again: its two old segments were filed under two frame times; the one
// new transcript takes their place under both, is sent once to the live subscribers, and
// comes in again (from the transcription feed) without doubling, while the old texts stay out.
TEST(HotFrameCacheTest, AReplacedTranscriptShowsItsNewTextWhereTheOldWasAndNeverTheOld) {
  FakeClock clock;
  clock.set(at("2026-12-17T12:00:00Z"));
  auto cache = HotFrameCache::create(clock.fn());
  const auto first = at("2026-12-17T11:00:00Z");
  const auto second = first + 5s;
  const auto segment = [](std::string text, double start) {
    HotAudioEntry e = audio_at({}, std::move(text));
    e.audio.audio_chunk_id = 4;
    e.audio.start_time = start;
    return e;
  };
  HotAudioEntry old_first = segment("old opening", 0.0);
  old_first.timestamp = first;
  HotAudioEntry old_second = segment("old ending", 5.0);
  old_second.timestamp = second;
  HotAudioEntry other = segment("another chunk", 0.0);
  other.audio.audio_chunk_id = 9;
  other.timestamp = first;
  for (const HotAudioEntry& e : {old_first, old_second, other}) cache->push_audio(e);
  auto live = cache->subscribe_audio();

  db::DeletedRecords removed;
  removed.transcriptions = {{4, 0.0, "2026-12-17T11:00:00Z"}, {4, 5.0, "2026-12-17T11:00:05Z"}};
  db::ReplacementTranscription written{first, segment("new whole text", 0.0).audio};
  written.audio.end_time = 9.0;
  removed.replacements = {written};
  cache->forget(removed);

  const auto texts = [](const std::vector<db::AudioEntry>& audio) {
    std::vector<std::string> out;
    for (const db::AudioEntry& a : audio) out.push_back(a.transcription);
    return out;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts(cache->audio_around(first)), (Texts{"another chunk", "new whole text"}));
  EXPECT_EQ(texts(cache->audio_around(second)), (Texts{"another chunk", "new whole text", "new whole text"}));
  auto sent = live.try_recv();
  ASSERT_TRUE(sent.has_value() && sent->has_value());
  EXPECT_EQ((*sent)->audio, written.audio);
  EXPECT_FALSE(live.try_recv().has_value()) << "the replacement is sent once";

  // Late arrivals: the old texts (a capture or warm-up that raced the delete) stay out at their
  // places; the new text told again by the transcription feed is there already.
  cache->push_audio(old_first);
  cache->push_audio(old_second);
  cache->push_audio(HotAudioEntry{first, written.audio});
  EXPECT_EQ(texts(cache->audio_around(second)), (Texts{"another chunk", "new whole text", "new whole text"}));
  EXPECT_FALSE(live.try_recv().has_value());

  // A replacement of a chunk nothing cached is filed under its own time, when it is of today.
  db::DeletedRecords elsewhere;
  elsewhere.transcriptions = {{11, 0.0, "2026-12-17T11:30:00Z"}};
  HotAudioEntry later = segment("said again later", 0.0);
  later.audio.audio_chunk_id = 11;
  db::DeletedRecords yesterday = elsewhere;
  elsewhere.replacements = {{at("2026-12-17T11:30:00Z"), later.audio}};
  yesterday.replacements = {{at("2026-12-16T11:30:00Z"), later.audio}};
  cache->forget(yesterday);
  EXPECT_TRUE(cache->audio_around(at("2026-12-16T11:30:00Z")).empty());
  cache->forget(elsewhere);
  EXPECT_EQ(texts(cache->audio_around(at("2026-12-17T11:30:00Z"))), Texts{"said again later"});
}

TEST(HotFrameCacheTest, WaitWarmTimesOutWhenNoWarmUpRan) {
  base::Runtime runtime;
  auto cache = HotFrameCache::create();
  EXPECT_FALSE(cache->is_warm());
  EXPECT_FALSE(runtime.block_on(cache->wait_warm(50ms)));
}

class HotFrameCacheWarmTest : public test::MigratedDatabaseTest {
 protected:
  void insert(base::Timestamp t, std::string app, std::string text) {
    db::WriteOp::InsertSnapshotFrame frame;
    frame.timestamp = t;
    frame.snapshot_path = dir_.string() + "/data/" + app + ".jpg";
    frame.device_name = "monitor_1";
    frame.app_name = std::move(app);
    frame.window_name = "Window";
    frame.accessibility_text = text;
    frame.full_text = text;
    auto id = runtime_.block_on(db::insert_snapshot_frame(*db_, frame));
    ASSERT_TRUE(id.has_value()) << id.error().message;
  }
};

TEST_F(HotFrameCacheWarmTest, WarmsTheLastDayWithoutTheSystemsOwnWindows) {
  const auto now = base::now_utc();
  insert(now - 2h, "Editor", "draft of the report");
  insert(now - 1h, "GlimmerBox Desktop", "the recorder's own window");
  insert(now - 30h, "Editor", "older than a day");

  auto cache = HotFrameCache::create();
  std::atomic<bool> waited{false};
  auto waiter = runtime_.spawn([](std::shared_ptr<HotFrameCache> c, std::atomic<bool>& out) -> base::Task<void> {
    out = co_await c->wait_warm(10s);
  }(cache, waited));
  runtime_.block_on(HotFrameCache::warm_from_db(cache, db_));
  ASSERT_TRUE(waiter.join_blocking(base::deadline_after(5s)));
  EXPECT_TRUE(waited.load());
  EXPECT_TRUE(cache->is_warm());

  auto frames = cache->frames_between(now - 48h, now);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].app_name, "Editor");
  EXPECT_EQ(frames[0].text, "draft of the report");
  EXPECT_EQ(frames[0].capture_trigger, "");
  EXPECT_EQ(frames[0].device_name, "monitor_1");
  ASSERT_TRUE(cache->coverage_start().has_value());
  EXPECT_LE(*cache->coverage_start(), now - 24h + 1min);

  // The day the cache was created is still its day, so a live push keeps the warmed frame.
  cache->push("monitor_1", stored(999, now), CaptureTrigger::of(CaptureTrigger::Kind::kClick));
  EXPECT_EQ(cache->frame_count(), 2u);
}

TEST_F(HotFrameCacheWarmTest, EmptyOrFailedWarmUpStillEndsTheWait) {
  auto cache = HotFrameCache::create();
  runtime_.block_on(HotFrameCache::warm_from_db(cache, db_));
  EXPECT_TRUE(cache->is_warm());
  EXPECT_FALSE(cache->coverage_start().has_value());

  // A database whose tables are gone: the load fails, the cache stays empty but warm.
  exec("DROP TABLE frames");
  auto broken = HotFrameCache::create();
  runtime_.block_on(HotFrameCache::warm_from_db(broken, db_));
  EXPECT_TRUE(broken->is_warm());
  EXPECT_EQ(broken->frame_count(), 0u);
  EXPECT_TRUE(runtime_.block_on(broken->wait_warm(1s)));
}

}  // namespace
}  // namespace glimmerbox::engine::capture
