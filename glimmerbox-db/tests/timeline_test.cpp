#include "glimmerbox/db/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::db {
namespace {

using std::chrono::seconds;

const base::Timestamp kT = *base::parse_rfc3339("2025-01-01T12:00:00+00:00");

std::string quoted_at(int offset_seconds) { return "'" + base::format_rfc3339(kT + seconds(offset_seconds)) + "'"; }

class TimelineTest : public test::MigratedDatabaseTest {
 protected:
  TimeSeriesChunk load(base::Timestamp start = kT - seconds(3600), base::Timestamp end = kT + seconds(3600)) {
    auto chunk = runtime_.block_on(load_time_series_chunk(*db_, start, end));
    EXPECT_TRUE(chunk.has_value()) << chunk.error().message;
    return chunk ? *chunk : TimeSeriesChunk{};
  }
  const FrameData* frame(const TimeSeriesChunk& chunk, std::int64_t id) {
    for (const auto& f : chunk.frames) {
      if (f.frame_id == id) return &f;
    }
    return nullptr;
  }
};

TEST_F(TimelineTest, EmptySpanEchoesItsBounds) {
  const auto start = kT;
  const auto end = kT + seconds(60);
  auto chunk = load(start, end);
  EXPECT_TRUE(chunk.frames.empty());
  EXPECT_EQ(chunk.start_time, start);
  EXPECT_EQ(chunk.end_time, end);
}

TEST_F(TimelineTest, FramesCarryTextMediaAndRateUnderTheReadingRules) {
  exec("INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES "
       "(1, '/data/v1.mp4', 'monitor_1', 1.0), (2, 'cloud://blob/v2.mp4', 'monitor_1', 1.0)");
  exec("INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, full_text, app_name, window_name, "
       "device_name, snapshot_path, browser_url, machine_id) VALUES "
       "(1, 1, 0, " + quoted_at(0) + ", printf('%.500c', 'x'), 'Editor', 'main.cpp', 'frame_dev', NULL, NULL, NULL),"
       "(2, NULL, 0, " + quoted_at(1) + ", 'snap text', 'Browser', 'Docs', 'monitor_2', '/data/s.jpg', 'https://a.test', 'm1'),"
       "(3, 2, 1, " + quoted_at(2) + ", 'archived', 'A', 'W', '', NULL, NULL, NULL),"
       "(4, NULL, 0, " + quoted_at(3) + ", NULL, NULL, NULL, '', NULL, NULL, NULL),"
       "(5, NULL, 0, " + quoted_at(4) + ", 'no media', 'A', 'W', '', NULL, NULL, NULL),"
       "(6, NULL, 0, " + quoted_at(5) + ", NULL, NULL, NULL, '', '/data/s6.jpg', NULL, NULL)");
  exec("INSERT INTO ocr_text (frame_id, text, app_name, window_name) VALUES (6, 'from ocr', 'OcrApp', 'OcrWin')");

  auto chunk = load();
  std::vector<std::int64_t> ids;
  for (const auto& f : chunk.frames) ids.push_back(f.frame_id);
  // Newest first; the frame whose chunk is in the cloud is left out.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{6, 5, 4, 2, 1}));

  const FrameData* chunked = frame(chunk, 1);
  ASSERT_NE(chunked, nullptr);
  EXPECT_EQ(chunked->fps, 1.0);
  // A NULL machine id or address is absent (the stream writes null), never an empty text.
  EXPECT_EQ(chunked->machine_id, std::nullopt);
  ASSERT_EQ(chunked->ocr_entries.size(), 1u);
  EXPECT_EQ(chunked->ocr_entries[0],
            (OCREntry{std::string(200, 'x'), "Editor", "main.cpp", "monitor_1", "/data/v1.mp4", std::nullopt}));

  const FrameData* snapshot = frame(chunk, 2);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->fps, 0.033);
  EXPECT_EQ(snapshot->machine_id, std::optional<std::string>("m1"));
  ASSERT_EQ(snapshot->ocr_entries.size(), 1u);
  EXPECT_EQ(snapshot->ocr_entries[0],
            (OCREntry{"snap text", "Browser", "Docs", "monitor_2", "/data/s.jpg", std::string("https://a.test")}));

  // Neither text nor media: still on the timeline, without an entry.
  const FrameData* bare = frame(chunk, 4);
  ASSERT_NE(bare, nullptr);
  EXPECT_TRUE(bare->ocr_entries.empty());

  // Text without media: an entry with an empty file path.
  const FrameData* no_media = frame(chunk, 5);
  ASSERT_NE(no_media, nullptr);
  ASSERT_EQ(no_media->ocr_entries.size(), 1u);
  EXPECT_EQ(no_media->ocr_entries[0].video_file_path, "");

  // Text, application and window fall back to the frame's OCR row.
  const FrameData* ocr = frame(chunk, 6);
  ASSERT_NE(ocr, nullptr);
  ASSERT_EQ(ocr->ocr_entries.size(), 1u);
  EXPECT_EQ(ocr->ocr_entries[0].text, "from ocr");
  EXPECT_EQ(ocr->ocr_entries[0].app_name, "OcrApp");
  EXPECT_EQ(ocr->ocr_entries[0].window_name, "OcrWin");
}

TEST_F(TimelineTest, RowsSharingTimeAndOffsetMakeOneFrameOrderedByOffsetWithin) {
  exec("INSERT INTO frames (id, offset_index, timestamp, full_text, device_name, machine_id) VALUES "
       "(10, 3, " + quoted_at(0) + ", 'first', 'left', 'a'),"
       "(11, 3, " + quoted_at(0) + ", 'second', 'right', 'b'),"
       "(12, 4, " + quoted_at(0) + ", 'higher offset', '', NULL)");
  auto chunk = load();
  ASSERT_EQ(chunk.frames.size(), 2u);
  EXPECT_EQ(chunk.frames[0].offset_index, 4);  // equal times: higher offset first
  const FrameData& merged = chunk.frames[1];
  ASSERT_EQ(merged.ocr_entries.size(), 2u);
  // The frame takes the first row's id and machine id, whichever row SQLite returned first.
  const bool first_is_10 = merged.ocr_entries[0].text == "first";
  EXPECT_EQ(merged.frame_id, first_is_10 ? 10 : 11);
  EXPECT_EQ(merged.machine_id, std::optional<std::string>(first_is_10 ? "a" : "b"));
  EXPECT_NE(merged.ocr_entries[0].text, merged.ocr_entries[1].text);
}

TEST_F(TimelineTest, OnlyTheNewestTenThousandFramesAreLoaded) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
       "INSERT INTO frames (id, offset_index, timestamp, full_text, device_name) "
       "SELECT i, 0, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1735732800 + i, 'unixepoch'), 't', '' FROM n");
  auto chunk = load(kT, kT + seconds(20000));
  ASSERT_EQ(chunk.frames.size(), 10000u);
  EXPECT_EQ(chunk.frames.front().frame_id, 12000);
  EXPECT_EQ(chunk.frames.back().frame_id, 2001);
}

// A range of more rows than one load reads comes in pages, newest first: every frame once, those
// of the second the limit cut through included; a sink that says stop gets no further page.
TEST_F(TimelineTest, PagesHandEveryFrameOfALongRangeOnceNewestFirst) {
  // Three frames a second at distinct offsets, so that the limit falls inside one second.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
       "INSERT INTO frames (id, offset_index, timestamp, full_text, device_name) "
       "SELECT i, i % 3, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1735732800 + (i + 1) / 3, 'unixepoch'), 't', '' FROM n");
  std::vector<std::size_t> pages;
  std::vector<std::int64_t> ids;
  std::vector<base::Timestamp> times;
  auto loaded = runtime_.block_on(load_time_series_pages(*db_, kT, kT + seconds(20000),
                                                         [&](std::vector<FrameData>& frames) -> base::Task<bool> {
    pages.push_back(frames.size());
    for (const FrameData& f : frames) {
      ids.push_back(f.frame_id);
      times.push_back(f.timestamp);
    }
    co_return true;
  }));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(pages.size(), 2u);
  EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend()));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), 12000u);
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 12000);

  int calls = 0;
  auto stopped = runtime_.block_on(load_time_series_pages(*db_, kT, kT + seconds(20000),
                                                          [&](std::vector<FrameData>&) -> base::Task<bool> {
    ++calls;
    co_return false;
  }));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(calls, 1);
}

// What a load gives, frame by frame, newest first: the frame, its text entries and its
// transcriptions in their order.
std::vector<std::string> described(const std::vector<FrameData>& frames) {
  std::vector<std::string> out;
  for (const FrameData& f : frames) {
    std::string line = std::to_string(f.frame_id) + " " + base::format_rfc3339(f.timestamp) + "/" +
                       std::to_string(f.offset_index) + " text:";
    for (const OCREntry& e : f.ocr_entries) line += " " + e.text;
    line += " audio:";
    for (const AudioEntry& a : f.audio_entries) line += " " + a.transcription;
    out.push_back(std::move(line));
  }
  return out;
}

// Pages of a range, whatever their size and order, are one whole read of it: every frame once,
// each with the transcriptions the whole read gives it. The fixture puts page boundaries on
// timestamps shared by two frames, transcriptions on every frame's timestamp (so on every
// boundary), and transcriptions spoken within 15 s across a boundary, spoken long after their
// timestamp (whose window lies wholly past the next page), far before it, in gaps without a
// frame (falling back to the frame before), before the first frame and after the last.
TEST_F(TimelineTest, PagesOfAnySizeAndOrderGiveWhatOneWholeReadGives) {
  // Gaps between frames, in seconds; 0 puts the next frame on the same timestamp.
  const std::vector<int> gaps = {0, 1, 9, 0, 14, 16, 30, 0, 2, 45, 200, 0, 15, 31, 1, 0, 60, 13};
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, '/data/a.mp4')");
  int second = 0;
  int offset = 0;
  std::vector<int> frame_seconds;
  for (std::size_t i = 0; i <= gaps.size(); ++i) {
    exec("INSERT INTO frames (id, offset_index, timestamp, full_text, device_name) VALUES (" + std::to_string(i + 1) +
         ", " + std::to_string(offset) + ", " + quoted_at(second) + ", 'f" + std::to_string(i + 1) + "', '')");
    frame_seconds.push_back(second);
    if (i == 3) {
      // A second row of the same frame (another screen's text), on a shared timestamp.
      exec("INSERT INTO frames (id, offset_index, timestamp, full_text, device_name) VALUES (100, " +
           std::to_string(offset) + ", " + quoted_at(second) + ", 'f100', '')");
    }
    if (i == gaps.size()) break;
    offset = gaps[i] == 0 ? offset + 1 : 0;
    second += gaps[i];
  }
  struct Spoken {
    int after_frame;  // seconds after a frame's timestamp
    const char* start_time;
    const char* end_time;
  };
  const std::vector<Spoken> around_each_frame = {
      {0, "NULL", "NULL"}, {0, "0.0", "2.0"}, {7, "20.0", "25.0"}, {-5, "0.0", "1.0"},
      {3, "-50.0", "-40.0"}, {22, "0.5", "3.5"}, {0, "40.0", "0.0"}, {-20, "1.0", "1.0"},
  };
  int id = 0;
  const auto speak = [&](int at, const char* start_time, const char* end_time) {
    ++id;
    exec(std::string("INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, "
                     "device, is_input_device, start_time, end_time) VALUES (") + std::to_string(id) + ", 1, 0, " +
         quoted_at(at) + ", 'a" + std::to_string(id) + "', 'mic', 1, " + start_time + ", " + end_time + ")");
  };
  for (int s : frame_seconds) {
    for (const Spoken& p : around_each_frame) speak(s + p.after_frame, p.start_time, p.end_time);
  }
  speak(-100, "0.0", "1.0");
  speak(second + 1000, "0.0", "1.0");
  speak(second + 1000, "NULL", "NULL");  // the same timestamp as the one before

  const base::Timestamp start = kT - seconds(3600);
  const base::Timestamp end = kT + seconds(3600);
  const std::vector<std::string> whole = described(load(start, end).frames);
  ASSERT_EQ(whole.size(), frame_seconds.size());

  for (const Order order : {Order::kDescending, Order::kAscending}) {
    // From the most rows the fixture has on one timestamp (three) up: a page holds them whole.
    for (std::size_t page_rows : {3u, 4u, 5u, 7u, 50u}) {
      SCOPED_TRACE(std::string(order == Order::kAscending ? "oldest first" : "newest first") + ", pages of " +
                   std::to_string(page_rows));
      std::vector<FrameData> paged;
      std::size_t pages = 0;
      auto loaded = runtime_.block_on(detail::load_time_series_pages(
          *db_, start, end,
          [&](std::vector<FrameData>& page) -> base::Task<bool> {
            ++pages;
            paged.insert(paged.end(), page.begin(), page.end());
            co_return true;
          },
          order, page_rows));
      ASSERT_TRUE(loaded) << loaded.error().message;
      if (page_rows < 50) {
        EXPECT_GT(pages, 2u);
      }
      if (order == Order::kAscending) std::reverse(paged.begin(), paged.end());
      EXPECT_EQ(described(paged), whole);
    }
  }
}

// Frames one per listed second around T; each case adds one transcription and names the
// frames (by their second) it must be attached to.
TEST_F(TimelineTest, TranscriptionsAttachToFramesAroundTheirSpokenSpan) {
  const std::vector<int> frame_seconds = {-16, -15, -14, -13, 0, 15, 16, 22, 23};
  for (int s : frame_seconds) {
    exec("INSERT INTO frames (id, offset_index, timestamp, full_text, device_name) VALUES (" +
         std::to_string(100 + s) + ", 0, " + quoted_at(s) + ", 'f', '')");
  }
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, '/data/a.mp4')");
  struct Case {
    const char* name;
    int at_second;
    const char* start_time;
    const char* end_time;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"span 2..7 widens to -13..+22", 0, "2.0", "7.0", {-13, 0, 15, 16, 22}},
      {"NULL span is T plus or minus 15", 0, "NULL", "NULL", {-15, -14, -13, 0, 15}},
      {"no frame in window: latest quoted_at or before", 100, "0.0", "1.0", {23}},
      {"every frame later: the earliest", -100, "0.0", "1.0", {-16}},
      {"end far before start: empty window falls back", 0, "40.0", "0.0", {0}},
      {"offsets beyond any date do not overflow", 0, "1e300", "-1e300", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM audio_transcriptions");
    exec(std::string("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, "
                     "device, is_input_device, start_time, end_time) VALUES (1, 0, ") +
         quoted_at(c.at_second) + ", 'hello', 'mic', 1, " + c.start_time + ", " + c.end_time + ")");
    auto chunk = load();
    std::vector<int> attached;
    for (auto it = chunk.frames.rbegin(); it != chunk.frames.rend(); ++it) {
      if (!it->audio_entries.empty()) {
        EXPECT_EQ(it->audio_entries.size(), 1u);
        attached.push_back(static_cast<int>(it->frame_id - 100));
      }
    }
    EXPECT_EQ(attached, c.expected);
  }
}

TEST_F(TimelineTest, AudioEntriesCarryTheirColumnsNewestFirst) {
  exec("INSERT INTO frames (id, offset_index, timestamp, full_text, device_name) VALUES (1, 0, " + quoted_at(0) +
       ", 'f', '')");
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, '/data/a.mp4'), (2, 'cloud://a2.mp4')");
  exec("INSERT INTO speakers (id, name) VALUES (5, 'Ada')");
  exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
       "is_input_device, speaker_id, start_time, end_time) VALUES "
       "(1, 0, " + quoted_at(1) + ", 'older', 'mic', 1, NULL, 0.4, 2.9),"
       "(1, 1, " + quoted_at(2) + ", 'newer', 'speakers', 0, 5, NULL, NULL),"
       "(2, 0, " + quoted_at(3) + ", 'archived', 'mic', 1, NULL, 0.0, 1.0)");
  auto chunk = load();
  ASSERT_EQ(chunk.frames.size(), 1u);
  const auto& audio = chunk.frames[0].audio_entries;
  ASSERT_EQ(audio.size(), 2u);  // the cloud chunk's transcription is left out

  const AudioEntry& newer = audio[0];
  EXPECT_EQ(newer.transcription, "newer");
  EXPECT_EQ(newer.device_name, "speakers");
  EXPECT_FALSE(newer.is_input);
  EXPECT_EQ(newer.audio_file_path, "/data/a.mp4");
  EXPECT_EQ(newer.audio_chunk_id, 1);
  EXPECT_EQ(newer.speaker_id, std::optional<std::int64_t>(5));
  EXPECT_EQ(newer.speaker_name, std::optional<std::string>("Ada"));
  // NULL segment times read as present zeros; the duration then is zero as well.
  EXPECT_EQ(newer.start_time, std::optional<double>(0.0));
  EXPECT_EQ(newer.end_time, std::optional<double>(0.0));
  EXPECT_EQ(newer.duration_secs, 0.0);

  const AudioEntry& older = audio[1];
  EXPECT_EQ(older.transcription, "older");
  EXPECT_TRUE(older.is_input);
  // Without a speaker: no id and no name (null on the stream), not a speaker 0 named "".
  EXPECT_EQ(older.speaker_id, std::nullopt);
  EXPECT_EQ(older.speaker_name, std::nullopt);
  EXPECT_EQ(older.start_time, std::optional<double>(0.4));
  EXPECT_EQ(older.end_time, std::optional<double>(2.9));
  // datetime() keeps whole seconds: 0.4 s to 2.9 s after a whole second is 2 s.
  EXPECT_NEAR(older.duration_secs, 2.0, 1e-3);  // Julian-day arithmetic rounds
}

TEST_F(TimelineTest, WaitsForAHeavyReadPermitAndGivesItBackEvenOnFailure) {
  exec("INSERT INTO frames (id, offset_index, timestamp, full_text, device_name) VALUES (1, 0, " + quoted_at(0) +
       ", 'f', '')");
  auto& heavy = *db_->heavy_read_semaphore;
  auto a = heavy.try_acquire();
  auto b = heavy.try_acquire();
  ASSERT_TRUE(a && b);

  std::optional<base::Result<TimeSeriesChunk>> result;
  auto handle = runtime_.spawn([](DatabaseManager& db, std::optional<base::Result<TimeSeriesChunk>>& out)
                                   -> base::Task<void> {
    out.emplace(co_await load_time_series_chunk(db, kT - seconds(10), kT + seconds(10)));
  }(*db_, result));
  EXPECT_FALSE(handle.join_blocking(base::Clock::now() + std::chrono::milliseconds(300)));
  a.reset();
  ASSERT_TRUE(handle.join_blocking(base::Clock::now() + std::chrono::seconds(10)));
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ((*result)->frames.size(), 1u);
  EXPECT_EQ(heavy.available(), 1u);
  b.reset();

  // A failing statement ends the call with its error, and the permit comes back.
  exec("DROP TABLE speakers");
  auto failed = runtime_.block_on(load_time_series_chunk(*db_, kT - seconds(10), kT + seconds(10)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("no such table: speakers"), std::string::npos) << failed.error().message;
  EXPECT_EQ(heavy.available(), 2u);
}

}  // namespace
}  // namespace glimmerbox::db
