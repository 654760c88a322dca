// The timeline of a time range, in three steps:
//   1. Two statements run at the same time on two read connections: the frames (text cut to
//      200 characters inside SQLite, so long texts never leave the database) and the
//      transcriptions of the range, each capped at its newest 10000 rows.
//   2. Frame rows are grouped in an ordered map keyed by (timestamp, offset_index); rows
//      sharing a key become one frame with one text entry each.
//   3. Each transcription is placed with ordered range lookups on that map: every frame within
//      15 s of its spoken span, else the latest frame at or before its timestamp, else the
//      earliest frame. No scan over all frames per transcription.
//
// Required values follow the reading rules of the layer: a NULL column is a present zero
// value, and only a value of the wrong storage class counts as absent. The columns that are
// optional in the records (browser URL, machine id, speaker id and name) are absent when NULL,
// so that the stream writes null for them, never an empty text or a zero id. Span arithmetic is done
// in 128-bit nanoseconds and clamped to the Timestamp range, so no stored offset, however
// large, negative or NaN, can overflow it.

#include "glimmerbox/db/timeline.h"


#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "timeline_audio.h"

namespace glimmerbox::db {
namespace {

using base::Result;
using base::Timestamp;

constexpr std::string_view kFramesSql =
    "SELECT f.id, f.timestamp, f.offset_index, "
    "COALESCE(SUBSTR(f.full_text, 1, 200), SUBSTR(f.accessibility_text, 1, 200), "
    "(SELECT SUBSTR(ot.text, 1, 200) FROM ocr_text ot WHERE ot.frame_id = f.id LIMIT 1)) as text, "
    "COALESCE(f.app_name, (SELECT ot.app_name FROM ocr_text ot WHERE ot.frame_id = f.id LIMIT 1)) as app_name, "
    "COALESCE(f.window_name, (SELECT ot.window_name FROM ocr_text ot WHERE ot.frame_id = f.id LIMIT 1)) "
    "as window_name, "
    "COALESCE(vc.device_name, f.device_name) as screen_device, "
    "COALESCE(vc.file_path, f.snapshot_path) as video_path, "
    "COALESCE(vc.fps, 0.033) as chunk_fps, "
    "f.browser_url, f.machine_id "
    "FROM frames f LEFT JOIN video_chunks vc ON f.video_chunk_id = vc.id "
    "WHERE f.timestamp >= ?1 AND f.timestamp <= ?2 "
    "AND COALESCE(vc.file_path, f.snapshot_path, '') NOT LIKE 'cloud://%' "
    "ORDER BY f.timestamp DESC, f.offset_index DESC "
    "LIMIT 10000";
static_assert(kTimeSeriesRowLimit == 10000, "the statements' LIMIT");

constexpr std::string_view kAudioSelect =
    "SELECT at.timestamp, at.transcription, at.device as audio_device, at.is_input_device, "
    "ac.file_path as audio_path, ac.id as audio_chunk_id, at.start_time, at.end_time, at.speaker_id, "
    "s.name as speaker_name, "
    "CAST((julianday(datetime(at.timestamp, '+' || at.end_time || ' seconds')) - "
    "julianday(datetime(at.timestamp, '+' || at.start_time || ' seconds'))) * 86400 AS REAL) as duration_secs "
    "FROM audio_transcriptions at "
    "JOIN audio_chunks ac ON at.audio_chunk_id = ac.id "
    "LEFT JOIN speakers s ON at.speaker_id = s.id ";

const std::string kAudioSql = std::string(kAudioSelect) +
                              "WHERE at.timestamp >= ?1 AND at.timestamp <= ?2 "
                              "AND ac.file_path NOT LIKE 'cloud://%' "
                              "ORDER BY at.timestamp DESC "
                              "LIMIT 10000";

constexpr double kDefaultFps = 0.5;             // a chunk_fps that does not read
constexpr double kDefaultDurationSecs = 5.0;    // a duration_secs that does not read
constexpr std::int64_t kAttachWindowNanos = 15'000'000'000;

// A value of a row, or none when its read failed (wrong storage class, missing column).
template <class T>
std::optional<T> try_get(const Row& row, std::string_view column) {
  auto value = row.get<T>(column);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A column that may be NULL: absent when it is NULL or does not read.
template <class T>
std::optional<T> nullable(const Row& row, std::string_view column) {
  auto value = row.get<std::optional<T>>(column);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<Timestamp> try_get_time(const Row& row, std::string_view column) {
  auto text = try_get<std::string>(row, column);
  if (!text) return std::nullopt;
  auto time = base::parse_rfc3339(*text);
  if (!time) return std::nullopt;
  return *time;
}

// One frame row as read; the required values are optional here so that the grouping can
// decide what a row lacking them means.
struct FrameRow {
  std::optional<Timestamp> timestamp;
  std::optional<std::int64_t> offset_index;
  std::optional<std::int64_t> id;
  double fps = kDefaultFps;
  std::optional<std::string> machine_id;
  OCREntry entry;
};

struct AudioRow {
  std::optional<Timestamp> timestamp;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::optional<AudioEntry> entry;  // none when a required value does not read
};

Result<FrameRow> read_frame_row(const Row& row) {
  FrameRow r;
  r.timestamp = try_get_time(row, "timestamp");
  r.offset_index = try_get<std::int64_t>(row, "offset_index");
  r.id = try_get<std::int64_t>(row, "id");
  r.fps = try_get<double>(row, "chunk_fps").value_or(kDefaultFps);
  r.machine_id = nullable<std::string>(row, "machine_id");
  r.entry.text = try_get<std::string>(row, "text").value_or("");
  r.entry.video_file_path = try_get<std::string>(row, "video_path").value_or("");
  r.entry.app_name = try_get<std::string>(row, "app_name").value_or("");
  r.entry.window_name = try_get<std::string>(row, "window_name").value_or("");
  r.entry.device_name = try_get<std::string>(row, "screen_device").value_or("");
  r.entry.browser_url = nullable<std::string>(row, "browser_url");
  return r;
}

Result<AudioRow> read_audio_row(const Row& row) {
  AudioRow r;
  r.timestamp = try_get_time(row, "timestamp");
  r.start_time = try_get<double>(row, "start_time");
  r.end_time = try_get<double>(row, "end_time");
  auto transcription = try_get<std::string>(row, "transcription");
  auto device = try_get<std::string>(row, "audio_device");
  auto is_input = try_get<bool>(row, "is_input_device");
  auto path = try_get<std::string>(row, "audio_path");
  auto duration = try_get<double>(row, "duration_secs");
  auto chunk_id = try_get<std::int64_t>(row, "audio_chunk_id");
  if (transcription && device && is_input && path && duration && chunk_id) {
    r.entry = AudioEntry{
        .transcription = std::move(*transcription),
        .device_name = std::move(*device),
        .is_input = *is_input,
        .audio_file_path = std::move(*path),
        .duration_secs = *duration,
        .audio_chunk_id = *chunk_id,
        .speaker_id = nullable<std::int64_t>(row, "speaker_id"),
        .speaker_name = nullable<std::string>(row, "speaker_name"),
        .start_time = r.start_time,
        .end_time = r.end_time,
    };
  }
  return r;
}

template <class Read>
base::Task<Result<std::vector<detail::Mapped<Read>>>> fetch_range(DatabaseManager& db, std::string_view sql,
                                                                   std::string start, std::string end, Read read) {
  auto task = db.read_pool->run([sql, start = std::move(start), end = std::move(end), read](Connection& c) {
    auto statement = c.query(sql, start, end);
    if (!statement) return Result<std::vector<detail::Mapped<Read>>>(std::unexpect, std::move(statement.error()));
    return statement->fetch_all(read);
  });
  co_return co_await std::move(task);
}

// Seconds to whole nanoseconds via whole milliseconds: truncated toward zero, NaN as 0, and
// clamped to the 64-bit millisecond range.
__int128 seconds_to_nanos(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double millis = std::trunc(seconds * 1000.0);
  std::int64_t whole;
  if (millis >= 9223372036854775807.0) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else if (millis <= -9223372036854775808.0) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = static_cast<std::int64_t>(millis);
  }
  return static_cast<__int128>(whole) * 1'000'000;
}

std::int64_t clamp_nanos(__int128 nanos) {
  if (nanos > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (nanos < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(nanos);
}

// (timestamp in nanoseconds since the epoch, offset_index): the order of the map is the
// order of the timeline.
using FrameKey = std::pair<std::int64_t, std::int64_t>;
using FrameMap = std::map<FrameKey, FrameData>;
constexpr std::int64_t kMinOffset = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

void group_frames(FrameMap& frames, std::vector<FrameRow>& rows, std::size_t& skipped) {
  for (FrameRow& row : rows) {
    if (!row.timestamp || !row.offset_index) {
      ++skipped;
      continue;
    }
    const FrameKey key{row.timestamp->time_since_epoch().count(), *row.offset_index};
    auto it = frames.find(key);
    if (it == frames.end()) {
      if (!row.id) {
        ++skipped;
        continue;
      }
      FrameData frame;
      frame.frame_id = *row.id;
      frame.timestamp = *row.timestamp;
      frame.offset_index = *row.offset_index;
      frame.fps = row.fps;
      frame.machine_id = std::move(row.machine_id);
      it = frames.emplace(key, std::move(frame)).first;
    }
    // A row with neither text nor media has nothing to show; its frame stays on the timeline.
    if (row.entry.text.empty() && row.entry.video_file_path.empty()) continue;
    it->second.ocr_entries.push_back(std::move(row.entry));
  }
}

void attach_audio(FrameMap& frames, std::vector<AudioRow>& rows, std::size_t& skipped) {
  for (AudioRow& row : rows) {
    if (!row.timestamp || !row.entry) {
      ++skipped;
      continue;
    }
    if (frames.empty()) continue;
    const __int128 t = row.timestamp->time_since_epoch().count();
    const __int128 span_start = row.start_time ? t + seconds_to_nanos(*row.start_time) : t;
    const __int128 span_end = row.end_time ? t + seconds_to_nanos(*row.end_time)
                                           : t + seconds_to_nanos(row.entry->duration_secs);
    const std::int64_t window_start = clamp_nanos(span_start - kAttachWindowNanos);
    const std::int64_t window_end = clamp_nanos(span_end + kAttachWindowNanos);

    // An end far before the start leaves an empty window: treated like a window without frames.
    if (window_start <= window_end) {
      auto first = frames.lower_bound({window_start, kMinOffset});
      auto last = frames.upper_bound({window_end, kMaxOffset});
      if (first != last) {
        for (auto it = first; it != last; ++it) it->second.audio_entries.push_back(*row.entry);
        continue;
      }
    }
    auto after = frames.upper_bound({clamp_nanos(t), kMaxOffset});
    auto target = after == frames.begin() ? frames.begin() : std::prev(after);
    target->second.audio_entries.push_back(std::move(*row.entry));
  }
}

}  // namespace

namespace detail {

Result<std::vector<ReplacementTranscription>> timeline_audio_of_chunk(Connection& c, std::int64_t audio_chunk_id) {
  static const std::string sql =
      std::string(kAudioSelect) + "WHERE at.audio_chunk_id = ?1 AND ac.file_path NOT LIKE 'cloud://%' ORDER BY at.id";
  auto statement = c.query(sql, audio_chunk_id);
  if (!statement) return base::fail(std::move(statement.error()));
  auto rows = statement->fetch_all(read_audio_row);
  if (!rows) return base::fail(std::move(rows.error()));
  std::vector<ReplacementTranscription> out;
  for (AudioRow& row : *rows) {
    if (row.timestamp && row.entry) out.push_back({*row.timestamp, std::move(*row.entry)});
  }
  return out;
}

}  // namespace detail

namespace {

// One load of [start, end]; `frame_rows_read` is set to the number of frame rows read, so that a
// caller can tell a load the limit cut.
base::Task<Result<TimeSeriesChunk>> load_chunk(DatabaseManager& db, Timestamp start, Timestamp end, std::size_t& frame_rows_read) {
  auto permit = co_await db.heavy_read_semaphore->acquire();

  const std::string start_text = base::format_rfc3339(start);
  const std::string end_text = base::format_rfc3339(end);
  // Both statements run at once, each on its own connection; the first failure ends the load
  // and cancels the other.
  auto frames_task = fetch_range(db, kFramesSql, start_text, end_text, read_frame_row);
  auto audio_task = fetch_range(db, kAudioSql, start_text, end_text, read_audio_row);
  auto both = base::when_all(std::move(frames_task), std::move(audio_task));
  auto fetched = co_await std::move(both);
  if (!fetched) co_return base::fail(std::move(fetched.error()));
  auto& [frame_rows, audio_rows] = *fetched;
  frame_rows_read = frame_rows.size();

  FrameMap frames;
  std::size_t skipped_frames = 0;
  std::size_t skipped_audio = 0;
  group_frames(frames, frame_rows, skipped_frames);
  attach_audio(frames, audio_rows, skipped_audio);
  if (skipped_frames != 0 || skipped_audio != 0) {
    base::logger("glimmerbox_db::db")
        ->warn("timeline: skipped {} frame rows and {} transcription rows with unreadable required values",
               skipped_frames, skipped_audio);
  }

  TimeSeriesChunk chunk;
  chunk.start_time = start;
  chunk.end_time = end;
  chunk.frames.reserve(frames.size());
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) chunk.frames.push_back(std::move(it->second));
  co_return chunk;
}

}  // namespace

base::Task<Result<TimeSeriesChunk>> load_time_series_chunk(DatabaseManager& db, Timestamp start, Timestamp end) {
  std::size_t rows = 0;
  co_return co_await load_chunk(db, start, end, rows);
}

base::Task<Result<void>> load_time_series_pages(DatabaseManager& db, Timestamp start, Timestamp end, TimeSeriesPageSink take) {
  Timestamp page_end = end;
  while (true) {
    std::size_t rows = 0;
    Result<TimeSeriesChunk> chunk = co_await load_chunk(db, start, page_end, rows);
    if (!chunk) co_return base::fail(std::move(chunk.error()));
    std::vector<FrameData>& frames = chunk->frames;
    const bool cut = rows >= kTimeSeriesRowLimit && !frames.empty();
    std::optional<Timestamp> next_end;
    if (cut) {
      const Timestamp oldest = frames.back().timestamp;
      if (oldest < page_end) {
        // The oldest timestamp's frames come whole with the next page, which ends there.
        while (!frames.empty() && frames.back().timestamp == oldest) frames.pop_back();
        next_end = oldest;
      } else if (oldest > start) {
        // More rows than one load reads share a single timestamp: those read are handed, the
        // page after starts below it.
        next_end = oldest - std::chrono::nanoseconds(1);
      }
    }
    if (!co_await take(frames)) co_return Result<void>{};
    if (!next_end) co_return Result<void>{};
    page_end = *next_end;
  }
}

}  // namespace glimmerbox::db
