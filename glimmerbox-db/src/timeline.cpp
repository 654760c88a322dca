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

constexpr std::string_view kFramesSelect =
    "SELECT f.id, f.timestamp, f.offset_index, "
    "COALESCE(SUBSTR(f.full_text, 1, 200), SUBSTR(f.accessibility_text, 1, 200), "
    "(SELECT SUBSTR(ot.text, 1, 200) FROM ocr_text ot WHERE ot.frame_id = f.id LIMIT 1)) as text, "
    "COALESCE(f.app_name, (SELECT ot.app_name FROM ocr_text ot WHERE ot.frame_id = f.id LIMIT 1)) as app_name, "
    "COALESCE(f.window_name, (SELECT ot.window_name FROM ocr_text ot WHERE ot.frame_id = f.id LIMIT 1)) "
    "as window_name, "
    "COALESCE(vc.device_name, f.device_name) as screen_device, "
    "COALESCE(vc.file_path, f.snapshot_path) as video_path, "
    "COALESCE(vc.fps, 0.033) as chunk_fps, "
    "f.browser_url, f.machine_id ";
// The frames the timeline shows: in [?1, ?2], media not moved to the cloud.
constexpr std::string_view kFramesOfRange =
    "FROM frames f LEFT JOIN video_chunks vc ON f.video_chunk_id = vc.id "
    "WHERE f.timestamp >= ?1 AND f.timestamp <= ?2 "
    "AND COALESCE(vc.file_path, f.snapshot_path, '') NOT LIKE 'cloud://%' ";
// Rows sharing a timestamp and offset come in id order from both ends, so a frame made of
// several rows is the same whichever way a range is paged.
const std::string kFramesNewestSql =
    std::string(kFramesSelect) + std::string(kFramesOfRange) + "ORDER BY f.timestamp DESC, f.offset_index DESC, f.id DESC LIMIT ?3";
const std::string kFramesOldestSql =
    std::string(kFramesSelect) + std::string(kFramesOfRange) + "ORDER BY f.timestamp ASC, f.offset_index ASC, f.id DESC LIMIT ?3";
const std::string kNewestFrameTimeSql =
    "SELECT f.timestamp " + std::string(kFramesOfRange) + "ORDER BY f.timestamp DESC LIMIT 1";
const std::string kOldestFrameTimeSql =
    "SELECT f.timestamp " + std::string(kFramesOfRange) + "ORDER BY f.timestamp ASC LIMIT 1";

constexpr std::string_view kAudioSelect =
    "SELECT at.timestamp, at.transcription, at.device as audio_device, at.is_input_device, "
    "ac.file_path as audio_path, ac.id as audio_chunk_id, at.start_time, at.end_time, at.speaker_id, "
    "s.name as speaker_name, "
    "CAST((julianday(datetime(at.timestamp, '+' || at.end_time || ' seconds')) - "
    "julianday(datetime(at.timestamp, '+' || at.start_time || ' seconds'))) * 86400 AS REAL) as duration_secs "
    "FROM audio_transcriptions at "
    "JOIN audio_chunks ac ON at.audio_chunk_id = ac.id "
    "LEFT JOIN speakers s ON at.speaker_id = s.id ";

// Newest first; transcriptions sharing a timestamp newest row first, so that every read of
// them, capped or not, lists them in one order.
const std::string kAudioOfRange = std::string(kAudioSelect) +
                                  "WHERE at.timestamp >= ?1 AND at.timestamp <= ?2 "
                                  "AND ac.file_path NOT LIKE 'cloud://%' "
                                  "ORDER BY at.timestamp DESC, at.id DESC";
const std::string kAudioSql = kAudioOfRange + " LIMIT 10000";
static_assert(kTimeSeriesRowLimit == 10000, "the audio statement's LIMIT");

// How far from its own timestamp any transcription of [?1, ?2] may be spoken, in seconds: the
// largest start or end offset as the reading below takes it (a start_time that is not REAL
// counts as 0; an end_time that is neither REAL nor NULL is replaced by duration_secs); 0 when
// there is none.
constexpr std::string_view kAudioReachSql =
    "SELECT CAST(MAX(COALESCE(MAX(ABS(CASE WHEN typeof(start_time) = 'real' THEN start_time ELSE 0 END)), 0), "
    "COALESCE(MAX(ABS(CASE WHEN typeof(end_time) IN ('real', 'null') THEN COALESCE(end_time, 0) ELSE "
    "CAST((julianday(datetime(timestamp, '+' || end_time || ' seconds')) - "
    "julianday(datetime(timestamp, '+' || start_time || ' seconds'))) * 86400 AS REAL) END)), 0)) AS REAL) "
    "FROM audio_transcriptions WHERE timestamp >= ?1 AND timestamp <= ?2";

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

template <class Read, class... Params>
base::Task<Result<std::vector<detail::Mapped<Read>>>> fetch_range(DatabaseManager& db, std::string_view sql, Read read,
                                                                   Params... params) {
  auto task = db.read_pool->run([sql, read, params...](Connection& c) {
    auto statement = c.query(sql, params...);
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

// The timestamps (nanoseconds) of the frames nearest to a page on either side of it, outside
// it; absent where the range holds no frame on that side. Every frame of the range between the
// two is in the page, so a window or a "latest frame before" that stays between them is
// decided by the page alone. A whole read has neither.
struct Neighbours {
  std::optional<std::int64_t> older;
  std::optional<std::int64_t> newer;
};
// Whether the range holds a frame with a timestamp in [from, to] (nanoseconds); asked only for a
// window that lies wholly past a neighbour, which the page cannot see.
using FrameProbe = std::function<Result<bool>(std::int64_t from, std::int64_t to)>;

// Attaches each transcription to the page's frames exactly as one read of the whole range
// would attach it to them: to every frame of its window, or, when the range has none there,
// to the latest frame at or before its timestamp, else to the earliest frame. A transcription
// that one read attaches only to frames of other pages is left out.
Result<void> attach_audio(FrameMap& frames, std::vector<AudioRow>& rows, std::size_t& skipped,
                          const Neighbours& around = {}, const FrameProbe& probe = {}) {
  const auto holds = [](const std::optional<std::int64_t>& at, std::int64_t from, std::int64_t to) {
    return at && *at >= from && *at <= to;
  };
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
    const bool has_window = window_start <= window_end;
    if (has_window) {
      auto first = frames.lower_bound({window_start, kMinOffset});
      auto last = frames.upper_bound({window_end, kMaxOffset});
      if (first != last) {
        for (auto it = first; it != last; ++it) it->second.audio_entries.push_back(*row.entry);
        continue;
      }
      // Its window holds a frame of another page: it is attached there, by its window.
      if (holds(around.older, window_start, window_end) || holds(around.newer, window_start, window_end)) continue;
    }
    const std::int64_t at = clamp_nanos(t);
    // The latest frame at or before it is in a newer page.
    if (around.newer && *around.newer <= at) continue;
    auto after = frames.upper_bound({at, kMaxOffset});
    FrameMap::iterator target;
    if (after != frames.begin()) {
      target = std::prev(after);
    } else if (around.older) {
      continue;  // an older page holds the latest frame at or before it, or the earliest frame
    } else {
      target = frames.begin();
    }
    // A window wholly past a neighbour may hold a frame of a page further out.
    if (has_window && ((around.older && window_end < *around.older) || (around.newer && window_start > *around.newer))) {
      Result<bool> elsewhere = probe(window_start, window_end);
      if (!elsewhere) return base::fail(std::move(elsewhere.error()));
      if (*elsewhere) continue;
    }
    target->second.audio_entries.push_back(std::move(*row.entry));
  }
  return {};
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

using Nanos = std::int64_t;

Nanos nanos_of(Timestamp t) { return t.time_since_epoch().count(); }
Timestamp time_of(Nanos n) { return Timestamp(std::chrono::nanoseconds(n)); }

void log_skipped(std::size_t frames, std::size_t audio) {
  if (frames == 0 && audio == 0) return;
  base::logger("glimmerbox_db::db")
      ->warn("timeline: skipped {} frame rows and {} transcription rows with unreadable required values", frames,
             audio);
}

std::vector<FrameData> frames_in_order(FrameMap& frames, bool newest_first) {
  std::vector<FrameData> out;
  out.reserve(frames.size());
  if (newest_first) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) out.push_back(std::move(it->second));
  } else {
    for (auto& [key, frame] : frames) out.push_back(std::move(frame));
  }
  return out;
}

// The timestamp of the newest (or oldest) frame of [from, to], on `c`; none when it holds none.
Result<std::optional<Nanos>> nearest_frame(Connection& c, Nanos from, Nanos to, bool newest) {
  if (from > to) return std::optional<Nanos>();
  auto statement = c.query(newest ? kNewestFrameTimeSql : kOldestFrameTimeSql, base::format_rfc3339(time_of(from)),
                           base::format_rfc3339(time_of(to)));
  if (!statement) return base::fail(std::move(statement.error()));
  auto found = statement->fetch_optional([](const Row& row) { return row.get<std::string>(0); });
  if (!found) return base::fail(std::move(found.error()));
  if (!*found) return std::optional<Nanos>();
  // A timestamp that does not read is a row the grouping skips: no frame.
  auto time = base::parse_rfc3339(**found);
  if (!time) return std::optional<Nanos>();
  return std::optional<Nanos>(nanos_of(*time));
}

}  // namespace

base::Task<Result<TimeSeriesChunk>> load_time_series_chunk(DatabaseManager& db, Timestamp start, Timestamp end) {
  auto permit = co_await db.heavy_read_semaphore->acquire();

  const std::string start_text = base::format_rfc3339(start);
  const std::string end_text = base::format_rfc3339(end);
  // Both statements run at once, each on its own connection; the first failure ends the load
  // and cancels the other.
  auto frames_task = fetch_range(db, kFramesNewestSql, read_frame_row, start_text, end_text,
                                 static_cast<std::int64_t>(kTimeSeriesRowLimit));
  auto audio_task = fetch_range(db, kAudioSql, read_audio_row, start_text, end_text);
  auto both = base::when_all(std::move(frames_task), std::move(audio_task));
  auto fetched = co_await std::move(both);
  if (!fetched) co_return base::fail(std::move(fetched.error()));
  auto& [frame_rows, audio_rows] = *fetched;

  FrameMap frames;
  std::size_t skipped_frames = 0;
  std::size_t skipped_audio = 0;
  group_frames(frames, frame_rows, skipped_frames);
  // A whole read has no neighbours, so nothing is probed.
  Result<void> attached = attach_audio(frames, audio_rows, skipped_audio);
  if (!attached) co_return base::fail(std::move(attached.error()));
  log_skipped(skipped_frames, skipped_audio);

  TimeSeriesChunk chunk;
  chunk.start_time = start;
  chunk.end_time = end;
  chunk.frames = frames_in_order(frames, true);
  co_return chunk;
}

namespace detail {

// Pages of [start, end] in the order asked for. Each page:
//   1. reads the next `page_rows` frame rows from the end it starts at and, beside them, every
//      transcription that can reach those frames: all of the range's transcriptions on the
//      side the page goes towards, and on the side it comes from those spoken up to the reach
//      of the range's transcriptions (the largest offset, read once, plus the 15 s window)
//      past the page's start or its neighbour there;
//   2. when the limit was reached, leaves out the frames of the timestamp it stopped in (the
//      limit may have cut them) and the next page starts there; those frames, left out, are the
//      page's neighbour on that side, the previous page's last frame its neighbour on the other;
//   3. attaches the transcriptions as one read of the whole range would (attach_audio).
// So the pages together are one whole read of the range, without its limits. A range of one
// page reads as load_time_series_chunk does: both statements at once over the whole range.
base::Task<Result<void>> load_time_series_pages(DatabaseManager& db, Timestamp start, Timestamp end,
                                                TimeSeriesPageSink take, Order order, std::size_t page_rows) {
  const bool newest_first = order != Order::kAscending;
  const Nanos range_start = nanos_of(start);
  const Nanos range_end = nanos_of(end);
  const auto text_of = [](Nanos at) { return base::format_rfc3339(time_of(at)); };

  Nanos page_from = range_start;  // the page's range, [page_from, page_to]
  Nanos page_to = range_end;
  std::optional<Nanos> behind;  // the nearest frame of the pages already handed
  std::optional<Nanos> reach;   // read before the second page, which is the first to need it
  while (true) {
    if (behind && !reach) {
      auto reach_task = db.read_pool->run([&](Connection& c) -> Result<double> {
        auto statement = c.query(kAudioReachSql, text_of(range_start), text_of(range_end));
        if (!statement) return base::fail(std::move(statement.error()));
        auto value = statement->fetch_one([](const Row& row) { return row.get<double>(0); });
        if (!value) return base::fail(std::move(value.error()));
        return std::move(*value);
      });
      Result<double> largest = co_await std::move(reach_task);
      if (!largest) co_return base::fail(std::move(largest.error()));
      // A second more than the largest offset covers the whole seconds of duration_secs.
      reach = clamp_nanos(seconds_to_nanos(std::abs(*largest) + 1.0) + static_cast<__int128>(kAttachWindowNanos));
    }
    Nanos audio_from = range_start;
    Nanos audio_to = range_end;
    if (behind && newest_first) {
      audio_to = std::min(range_end, std::max(*behind, clamp_nanos(static_cast<__int128>(page_to) + *reach)));
    } else if (behind) {
      audio_from = std::max(range_start, clamp_nanos(static_cast<__int128>(page_from) - *reach));
    }

    std::optional<base::Semaphore::Permit> permit(co_await db.heavy_read_semaphore->acquire());
    auto frames_task = fetch_range(db, newest_first ? kFramesNewestSql : kFramesOldestSql, read_frame_row,
                                   text_of(page_from), text_of(page_to), static_cast<std::int64_t>(page_rows));
    auto audio_task = fetch_range(db, kAudioOfRange, read_audio_row, text_of(audio_from), text_of(audio_to));
    auto both = base::when_all(std::move(frames_task), std::move(audio_task));
    auto fetched = co_await std::move(both);
    if (!fetched) co_return base::fail(std::move(fetched.error()));
    auto& [rows, audio] = *fetched;
    FrameMap frames;
    std::size_t skipped_frames = 0;
    std::size_t skipped_audio = 0;
    group_frames(frames, rows, skipped_frames);

    bool more = false;
    std::optional<Nanos> ahead;  // the nearest frame past the page, where the next one starts
    bool probe_ahead = false;
    if (rows.size() >= page_rows && !frames.empty()) {
      const Nanos edge = newest_first ? frames.begin()->first.first : frames.rbegin()->first.first;
      const Nanos from_edge = newest_first ? page_to : page_from;
      const Nanos range_edge = newest_first ? page_from : page_to;
      if (edge != from_edge) {
        // The frames of the last timestamp come whole with the next page, which starts there.
        std::erase_if(frames, [&](const auto& item) { return item.first.first == edge; });
        ahead = edge;
        more = true;
        (newest_first ? page_to : page_from) = edge;
      } else if (edge != range_edge) {
        // More rows than one page reads share a single timestamp: those read are handed, the
        // page after starts past it.
        more = true;
        probe_ahead = true;
        (newest_first ? page_to : page_from) = newest_first ? edge - 1 : edge + 1;
      }
    }

    if (!frames.empty()) {
      // On a connection of its own: a window past the neighbours asks the database.
      auto attach_task = db.read_pool->run([&](Connection& c) -> Result<void> {
        if (probe_ahead) {
          auto next = nearest_frame(c, page_from, page_to, newest_first);
          if (!next) return base::fail(std::move(next.error()));
          ahead = *next;
          more = ahead.has_value();
        }
        const Neighbours around = newest_first ? Neighbours{ahead, behind} : Neighbours{behind, ahead};
        const FrameProbe probe = [&](Nanos from, Nanos to) -> Result<bool> {
          auto found = nearest_frame(c, std::max(from, range_start), std::min(to, range_end), true);
          if (!found) return base::fail(std::move(found.error()));
          return found->has_value();
        };
        return attach_audio(frames, audio, skipped_audio, around, probe);
      });
      Result<void> attached = co_await std::move(attach_task);
      if (!attached) co_return base::fail(std::move(attached.error()));
      behind = newest_first ? frames.begin()->first.first : frames.rbegin()->first.first;
    }
    log_skipped(skipped_frames, skipped_audio);
    permit.reset();

    std::vector<FrameData> page = frames_in_order(frames, newest_first);
    if (!co_await take(page)) co_return Result<void>{};
    if (!more) co_return Result<void>{};
  }
}

}  // namespace detail

base::Task<Result<void>> load_time_series_pages(DatabaseManager& db, Timestamp start, Timestamp end,
                                                TimeSeriesPageSink take, Order order) {
  co_return co_await detail::load_time_series_pages(db, start, end, std::move(take), order, kTimeSeriesRowLimit);
}

}  // namespace glimmerbox::db
