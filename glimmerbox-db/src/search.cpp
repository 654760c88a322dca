// The search and its four sub-queries.
//
// Statement texts are fixed where the filters are NULL-guarded numbered parameters, and built
// from a list of conditions where a condition must be left out entirely (the full-text join,
// whose MATCH has no "match everything" form). Either way every value is bound: nothing the
// caller gives becomes SQL text.

#include "glimmerbox/db/search.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "glimmerbox/base/task_group.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/memories.h"
#include "glimmerbox/db/text_position.h"
#include "search_frame_page.h"
#include "search_parts.h"

namespace glimmerbox::db {

using base::Result;
using base::Task;

namespace {

// ---- row reading

// Reads columns into fields, keeping the first failure; later reads are skipped after one. A
// column is named, or given by its position where a hot statement's rows are read (a name is
// found by comparing it with every column's name, each asked of SQLite under its mutex).
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}

  template <class T, class Column>
  void get(Column column, T& out) {
    if (error_) return;
    auto value = row_.get<T>(column);
    if (value) {
      out = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
  }
  template <class Column>
  void time(Column name, base::Timestamp& out) {
    std::string text;
    get(name, text);
    if (error_) return;
    auto parsed = base::parse_rfc3339(text);
    if (parsed) {
      out = *parsed;
    } else {
      error_ = std::move(parsed.error());
    }
  }
  // The narrow fields keep the low bits of their stored integers.
  template <class Narrow>
  void narrow(std::string_view name, std::optional<Narrow>& out) {
    std::optional<std::int64_t> wide;
    get(name, wide);
    out = wide ? std::optional<Narrow>(static_cast<Narrow>(*wide)) : std::nullopt;
  }
  template <class T>
  Result<T> finish(T value) {
    if (error_) return base::fail(std::move(*error_));
    return value;
  }

 private:
  const Row& row_;
  std::optional<base::Error> error_;
};

// The columns of a frame page (ocr_page_query), in the order it selects them.
enum OcrColumn : int {
  kFrameId,
  kOcrText,
  kTextJson,
  kFrameTimestamp,
  kFrameName,
  kFrameFilePath,
  kFrameOffsetIndex,
  kFrameAppName,
  kOcrEngine,
  kFrameWindowName,
  kFrameDeviceName,
  kFrameTags,
  kFrameBrowserUrl,
  kFrameFocused,
};

Result<OCRResult> read_ocr_row(const Row& row) {
  RowReader r(row);
  OCRResult out;
  std::optional<std::string> tags;
  r.get(kFrameId, out.frame_id);
  r.get(kOcrText, out.ocr_text);
  r.get(kTextJson, out.text_json);
  r.time(kFrameTimestamp, out.timestamp);
  r.get(kFrameName, out.frame_name);
  r.get(kFrameFilePath, out.file_path);
  r.get(kFrameOffsetIndex, out.offset_index);
  r.get(kFrameAppName, out.app_name);
  r.get(kOcrEngine, out.ocr_engine);
  r.get(kFrameWindowName, out.window_name);
  r.get(kFrameDeviceName, out.device_name);
  r.get(kFrameTags, tags);
  r.get(kFrameBrowserUrl, out.browser_url);
  r.get(kFrameFocused, out.focused);
  out.tags = split_tags(tags);
  return r.finish(std::move(out));
}

// The speaker comes from the row's own LEFT JOIN of `speakers` rather than one lookup per row:
// the same answer (a transcription whose speaker row is gone has none) without a statement and
// a connection per item.
Result<AudioResult> build_audio_result(const Row& row) {
  RowReader r(row);
  AudioResult out;
  std::optional<std::string> tags;
  bool is_input = false;
  std::optional<std::int64_t> speaker_row;
  Speaker speaker;
  r.get("audio_chunk_id", out.audio_chunk_id);
  r.get("transcription", out.transcription);
  r.time("timestamp", out.timestamp);
  r.get("file_path", out.file_path);
  r.get("offset_index", out.offset_index);
  r.get("transcription_engine", out.transcription_engine);
  r.get("tags", tags);
  r.get("device_name", out.device_name);
  r.get("is_input_device", is_input);
  r.get("speaker_row_id", speaker_row);
  r.get("speaker_name", speaker.name);
  r.get("speaker_metadata", speaker.metadata);
  r.get("start_time", out.start_time);
  r.get("end_time", out.end_time);
  out.tags = split_tags(tags);
  out.device_type = is_input ? DeviceType::kInput : DeviceType::kOutput;
  if (speaker_row) {
    speaker.id = *speaker_row;
    out.speaker = std::move(speaker);
  }
  return r.finish(std::move(out));
}

Result<UiContent> read_ui_content_row(const Row& row) {
  RowReader r(row);
  UiContent out;
  r.get("id", out.id);
  r.get("text_output", out.text);
  r.time("timestamp", out.timestamp);
  r.get("app_name", out.app_name);
  r.get("window_name", out.window_name);
  r.get("file_path", out.file_path);
  r.get("offset_index", out.offset_index);
  r.get("frame_name", out.frame_name);
  r.get("browser_url", out.browser_url);
  return r.finish(std::move(out));
}

Result<UiEventRecord> read_ui_event_row(const Row& row) {
  RowReader r(row);
  UiEventRecord out;
  std::string event_type;
  std::optional<std::string> role, name, value, description, automation_id, bounds;
  r.get("id", out.id);
  r.time("timestamp", out.timestamp);
  r.get("session_id", out.session_id);
  r.get("relative_ms", out.relative_ms);
  r.get("event_type", event_type);
  r.narrow("x", out.x);
  r.narrow("y", out.y);
  r.narrow("delta_x", out.delta_x);
  r.narrow("delta_y", out.delta_y);
  r.narrow("button", out.button);
  r.narrow("click_count", out.click_count);
  r.narrow("key_code", out.key_code);
  r.narrow("modifiers", out.modifiers);
  r.get("text_content", out.text_content);
  r.narrow("text_length", out.text_length);
  r.get("app_name", out.app_name);
  r.narrow("app_pid", out.app_pid);
  r.get("window_title", out.window_title);
  r.get("browser_url", out.browser_url);
  r.get("element_role", role);
  r.get("element_name", name);
  r.get("element_value", value);
  r.get("element_description", description);
  r.get("element_automation_id", automation_id);
  r.get("element_bounds", bounds);
  r.get("frame_id", out.frame_id);
  out.event_type = ui_event_type_from_column(event_type);
  out.element = ui_element_context_from_columns(std::move(role), std::move(name), std::move(value),
                                                std::move(description), std::move(automation_id), std::move(bounds));
  return r.finish(std::move(out));
}

// Runs `sql` with `values` on a read connection and maps every row.
template <class Map>
Task<Result<std::vector<detail::Mapped<Map>>>> fetch_rows(DatabaseManager& db, std::string sql,
                                                          std::vector<detail::SqlValue> values, Map map) {
  auto task = db.read_pool->run(
      [sql = std::move(sql), values = std::move(values),
       map = std::move(map)](Connection& c) -> Result<std::vector<detail::Mapped<Map>>> {
        auto statement = c.prepare(sql);
        if (!statement) return base::fail(statement.error());
        detail::bind_values(*statement, values);
        return statement->fetch_all(map);
      });
  co_return co_await std::move(task);
}

// A frame page statement inside the caller's read transaction: with a walk, the statement's id
// range (its last two values) is found first.
template <class Map>
Result<std::vector<detail::Mapped<Map>>> page_in(Connection& tx, const detail::PageQuery& query, Map map) {
  std::vector<detail::SqlValue> values = query.values;
  if (query.walk) {
    auto range = detail::frame_page_range(tx, *query.walk);
    if (!range) return base::fail(range.error());
    values.emplace_back(range->low);
    values.emplace_back(range->high);
  }
  auto statement = tx.prepare(query.sql);
  if (!statement) return base::fail(statement.error());
  detail::bind_values(*statement, values);
  return statement->fetch_all(map);
}

// fetch_rows for a frame page statement: with a walk, the range and the page in one read
// transaction.
template <class Map>
Task<Result<std::vector<detail::Mapped<Map>>>> fetch_page(DatabaseManager& db, detail::PageQuery query, Map map) {
  if (!query.walk) {
    auto task = fetch_rows(db, std::move(query.sql), std::move(query.values), std::move(map));
    co_return co_await std::move(task);
  }
  auto task = db.read_pool->run(
      [query = std::move(query), map = std::move(map)](Connection& c) -> Result<std::vector<detail::Mapped<Map>>> {
        return detail::in_read_transaction(c, [&](Connection& tx) { return page_in(tx, query, map); });
      });
  co_return co_await std::move(task);
}

std::int64_t timestamp_of(const SearchResult& item) {
  struct Visitor {
    base::Timestamp operator()(const OCRResult& r) const { return r.timestamp; }
    base::Timestamp operator()(const AudioResult& r) const { return r.timestamp; }
    base::Timestamp operator()(const UiContent& r) const { return r.timestamp; }
    base::Timestamp operator()(const UiEventRecord& r) const { return r.timestamp; }
    base::Timestamp operator()(const MemoryRecord& r) const {
      auto parsed = base::parse_rfc3339(r.created_at);
      return parsed ? *parsed : base::Timestamp{};
    }
  };
  return std::visit(Visitor{}, item).time_since_epoch().count();
}

template <class T>
void append(std::vector<SearchResult>& out, std::vector<T> items) {
  for (auto& item : items) out.emplace_back(std::move(item));
}

Task<Result<std::vector<AudioResult>>> no_audio() { co_return std::vector<AudioResult>{}; }

Task<Result<std::vector<SearchResult>>> search_all(DatabaseManager& db, const SearchParams& params) {
  const SearchParams wide = detail::merged_page_params(params);
  const bool frames_only = detail::frames_only(params);

  // The sub-queries run at once, each on its own read connection; the first failure ends the
  // search and cancels the other. The frames' own text is not listed beside them: every frame
  // with text is a frame item already (its text is that item's text), so it would be listed,
  // and counted, twice.
  auto ocr = search_ocr(db, wide);
  auto audio = frames_only ? no_audio() : search_audio(db, wide);
  auto all = base::when_all(std::move(ocr), std::move(audio));
  auto found = co_await std::move(all);
  if (!found) co_return base::fail(std::move(found.error()));
  auto& [ocr_rows, audio_rows] = *found;
  co_return detail::merged_page(std::move(ocr_rows), std::move(audio_rows), params);
}

template <class T>
Result<std::vector<SearchResult>> as_items(Result<std::vector<T>> rows) {
  if (!rows) return base::fail(rows.error());
  std::vector<SearchResult> out;
  append(out, std::move(*rows));
  std::stable_sort(out.begin(), out.end(),
                   [](const SearchResult& a, const SearchResult& b) { return timestamp_of(a) > timestamp_of(b); });
  return out;
}

}  // namespace

namespace detail {

PageQuery ocr_page_query(const SearchParams& params) {
  // Two steps, one statement. `page` picks the ids of the page from the filter columns alone;
  // only those frames then have their wide columns read (texts, the OCR word list, tags). Read
  // for every match before the sort, as one select would, those columns cost a common word
  // hundreds of megabytes. The outer select repeats the filters (not the full-text match, which
  // the ids already passed), so a frame with several OCR rows is read exactly as one select
  // would read it.
  detail::FrameSelection selection = detail::ocr_selection(params);
  const bool full_text = !selection.expression.empty();
  const std::string_view joins =
      "LEFT JOIN video_chunks ON frames.video_chunk_id = video_chunks.id "
      "LEFT JOIN ocr_text ON frames.id = ocr_text.frame_id ";
  const std::string_view filters =
      "AND (?2 IS NULL OR frames.timestamp >= ?2) "
      "AND (?3 IS NULL OR frames.timestamp <= ?3) "
      "AND (?4 IS NULL OR LENGTH(COALESCE(frames.full_text, ocr_text.text, '')) >= ?4) "
      "AND (?5 IS NULL OR LENGTH(COALESCE(frames.full_text, ocr_text.text, '')) <= ?5) "
      "AND (?6 IS NULL OR COALESCE(video_chunks.device_name, frames.device_name) LIKE ?6 ESCAPE '\\') "
      "AND (?7 IS NULL OR frames.machine_id = ?7) "
      "AND (?8 IS NULL OR frames.focused = ?8) "
      "AND (?9 IS NULL OR frames.name LIKE ?9 ESCAPE '\\') ";
  std::string sql = "WITH page AS (SELECT frames.id FROM ";
  if (full_text) {
    // Matches in id order from the full-text index, within the id range that frame_page_range
    // proves holds the page, so that only that range's matches are read and sorted.
    sql += detail::frame_match_source(selection) + detail::frame_id_range_condition(11) + selection.conditions;
  } else {
    sql += detail::frame_match_source(selection) + selection.conditions;
  }
  sql += "ORDER BY frames.timestamp DESC LIMIT ?10 OFFSET ?11) ";
  // The columns in the order of OcrColumn.
  sql +=
      "SELECT frames.id as frame_id, "
      "COALESCE(frames.full_text, ocr_text.text, frames.accessibility_text, '') as ocr_text, ";
  // Left unread, the word list's overflow pages are not visited: ocr_text.text and the
  // columns the filters read lie before it in the row.
  sql += params.with_ocr_words ? "ocr_text.text_json, " : "'' as text_json, ";
  sql +=
      "frames.timestamp, frames.name as frame_name, "
      "COALESCE(frames.snapshot_path, video_chunks.file_path) as file_path, frames.offset_index, "
      "frames.app_name, ";
  sql += params.with_ocr_words ? "COALESCE(ocr_text.ocr_engine, '') as ocr_engine, " : "'' as ocr_engine, ";
  sql +=
      "frames.window_name, "
      "COALESCE(video_chunks.device_name, frames.device_name) as device_name, "
      // The tags in a sub-select of their own: joined beside the OCR rows, each tag would come
      // once for every OCR row of the frame.
      "(SELECT GROUP_CONCAT(tags.name, ',') FROM vision_tags JOIN tags ON vision_tags.tag_id = tags.id "
      "WHERE vision_tags.vision_id = frames.id) as tags, frames.browser_url, frames.focused "
      "FROM frames ";
  sql += joins;
  sql += "WHERE frames.id IN (SELECT id FROM page) ";
  sql += filters;
  sql += "GROUP BY frames.id ORDER BY frames.timestamp DESC";
  std::vector<SqlValue> values = selection.values;
  values.emplace_back(std::int64_t{params.limit});
  values.emplace_back(std::int64_t{params.offset});
  std::optional<detail::FrameWalk> walk;
  if (full_text) {
    walk.emplace();
    walk->joins = std::move(selection.joins);
    walk->conditions = std::move(selection.conditions);
    walk->values = values;
    walk->start_time = params.start_time;
    walk->end_time = params.end_time;
    walk->wanted = std::uint64_t{params.limit} + params.offset;
  }
  return PageQuery{std::move(sql), std::move(values), std::move(walk)};
}

Result<std::vector<OCRResult>> ocr_page_in(Connection& tx, const SearchParams& params) {
  return page_in(tx, ocr_page_query(params), read_ocr_row);
}

}  // namespace detail

Task<Result<std::vector<OCRResult>>> search_ocr(DatabaseManager& db, const SearchParams& params) {
  // The frame search is the heaviest read: at most two of them (with the time-series loading)
  // run at once. The permit is held until the rows are read.
  auto permit = co_await db.heavy_read_semaphore->acquire();
  auto task = fetch_page(db, detail::ocr_page_query(params), read_ocr_row);
  co_return co_await std::move(task);
}

namespace detail {

Result<std::vector<AudioResult>> audio_page_in(Connection& tx, const SearchParams& params,
                                               std::optional<std::int64_t> known_matches) {
  // Two steps in one statement: `page` picks the ids of the page's transcriptions reading only
  // the rows the conditions need (materialized once); the texts, tags and speakers are then
  // read for those transcriptions alone. Each transcription is one item of its own, with its
  // own text, position and times, whether or not its audio is kept on this device.
  static const std::string kItems =
      "SELECT audio_transcriptions.audio_chunk_id, audio_transcriptions.transcription, "
      "audio_transcriptions.timestamp, audio_chunks.file_path, audio_transcriptions.offset_index, "
      "audio_transcriptions.transcription_engine, GROUP_CONCAT(tags.name, ',') as tags, "
      "audio_transcriptions.device as device_name, audio_transcriptions.is_input_device, "
      "audio_transcriptions.speaker_id, audio_transcriptions.start_time, audio_transcriptions.end_time, "
      "speakers.id as speaker_row_id, speakers.name as speaker_name, speakers.metadata as speaker_metadata "
      "FROM page CROSS JOIN audio_transcriptions ON audio_transcriptions.id = page.id "
      "JOIN audio_chunks ON audio_transcriptions.audio_chunk_id = audio_chunks.id "
      "LEFT JOIN speakers ON audio_transcriptions.speaker_id = speakers.id "
      "LEFT JOIN audio_tags ON audio_chunks.id = audio_tags.audio_chunk_id "
      "LEFT JOIN tags ON audio_tags.tag_id = tags.id "
      "GROUP BY audio_transcriptions.id "
      "ORDER BY audio_transcriptions.timestamp DESC, audio_transcriptions.id DESC";
  static constexpr std::string_view kPageOrder = "ORDER BY audio_transcriptions.timestamp DESC, audio_transcriptions.id DESC ";
  const auto run = [&](const std::string& text, const std::vector<SqlValue>& bound) -> Result<std::vector<AudioResult>> {
    auto statement = tx.prepare(text);
    if (!statement) return base::fail(statement.error());
    detail::bind_values(*statement, bound);
    return statement->fetch_all(build_audio_result);
  };
  // The page sorted by time from the candidates of the selection.
  const auto sorted = [&](bool candidates_in_time) {
    detail::AudioSelection selection = detail::audio_selection(params, candidates_in_time);
    std::string sql = "WITH page AS MATERIALIZED (SELECT audio_transcriptions.id AS id " + selection.from +
                      " WHERE " + selection.where + " " + std::string(kPageOrder) + "LIMIT ? OFFSET ?) " + kItems;
    std::vector<SqlValue> values = std::move(selection.values);
    values.emplace_back(std::int64_t{params.limit});
    values.emplace_back(std::int64_t{params.offset});
    return run(sql, values);
  };
  if (params.query.empty()) return sorted(false);
  // With no more matches than the candidates' cap, every match is a candidate: the page of a
  // common word is then found as a frame page is, by a walk of the matches newest first by id
  // within the id range that frame_page_range proves holds it, instead of sorting every match
  // by time. The counts, the check and the page run in the caller's read transaction, so they
  // see the same rows.
  auto matches = known_matches ? Result<std::int64_t>(*known_matches) : detail::audio_match_count(tx, params.query);
  if (!matches) return base::fail(matches.error());
  if (*matches > detail::kAudioCandidates) return sorted(false);
  const std::uint64_t wanted = std::uint64_t{params.limit} + params.offset;
  auto walking = detail::walk_is_cheaper(tx, detail::kTranscriptionRows, *matches, wanted);
  if (!walking) return base::fail(walking.error());
  // Few matches: sorting them all is cheaper; each is a candidate, so a time range picks them
  // from the narrow index before any row is read.
  if (!*walking) return sorted(true);
  const detail::AudioSelection selection = detail::audio_selection(params);
  auto hallucinated = detail::any_hallucinated_speaker(tx);
  if (!hallucinated) return base::fail(hallucinated.error());
  detail::FrameWalk walk;
  walk.table = detail::kTranscriptionRows;
  walk.joins = std::string(detail::kAudioChunkJoin);
  if (*hallucinated || selection.filters_read_speakers) walk.joins += detail::kSpeakerJoin;
  walk.conditions = selection.filters;
  if (*hallucinated) walk.conditions += detail::kHallucinationCondition;
  walk.values.emplace_back(params.query);
  walk.values.insert(walk.values.end(), selection.filter_values.begin(), selection.filter_values.end());
  walk.values.emplace_back(std::int64_t{params.limit});
  walk.values.emplace_back(std::int64_t{params.offset});
  walk.start_time = params.start_time;
  walk.end_time = params.end_time;
  walk.wanted = wanted;
  auto range = detail::frame_page_range(tx, walk);
  if (!range) return base::fail(range.error());
  const std::size_t n = walk.values.size();
  const std::string page =
      "WITH page AS MATERIALIZED (SELECT audio_transcriptions.id AS id FROM audio_transcriptions_fts "
      "CROSS JOIN audio_transcriptions ON audio_transcriptions.id = audio_transcriptions_fts.rowid " +
      walk.joins + "WHERE audio_transcriptions_fts MATCH (SELECT simple_query(?1)) " +
      detail::frame_id_range_condition(n, detail::kTranscriptionRows) + walk.conditions + std::string(kPageOrder) +
      "LIMIT ?" + std::to_string(n - 1) + " OFFSET ?" + std::to_string(n) + ") " + kItems;
  std::vector<SqlValue> bound = std::move(walk.values);
  bound.emplace_back(range->low);
  bound.emplace_back(range->high);
  return run(page, bound);
}

}  // namespace detail

Task<Result<std::vector<AudioResult>>> search_audio(DatabaseManager& db, const SearchParams& params) {
  auto task = db.read_pool->run([params](Connection& c) -> Result<std::vector<AudioResult>> {
    return detail::in_read_transaction(c, [&](Connection& tx) { return detail::audio_page_in(tx, params); });
  });
  co_return co_await std::move(task);
}

Task<Result<std::vector<UiContent>>> search_accessibility(DatabaseManager& db, const SearchParams& params) {
  using detail::SqlValue;
  // As in search_ocr: the page's ids first, then the texts of those frames only.
  detail::FrameSelection selection = detail::accessibility_selection(params);
  const bool full_text = !selection.expression.empty();
  std::string sql = "WITH page AS (SELECT frames.id FROM " + detail::frame_match_source(selection);
  // With text to match, the page comes from the id range frame_page_range finds (see there).
  if (full_text) sql += detail::frame_id_range_condition(5);
  sql += selection.conditions;
  sql +=
      "ORDER BY frames.timestamp DESC LIMIT ?4 OFFSET ?5) "
      "SELECT f.id, COALESCE(f.full_text, f.accessibility_text, '') AS text_output, f.timestamp, "
      "COALESCE(f.app_name, '') as app_name, COALESCE(f.window_name, '') as window_name, "
      "NULL as initial_traversal_at, COALESCE(vc.file_path, '') as file_path, "
      "COALESCE(f.offset_index, 0) as offset_index, f.name as frame_name, f.browser_url "
      "FROM frames f LEFT JOIN video_chunks vc ON f.video_chunk_id = vc.id "
      "WHERE f.id IN (SELECT id FROM page) ORDER BY f.timestamp DESC";
  std::vector<SqlValue> values = selection.values;
  values.emplace_back(std::int64_t{params.limit});
  values.emplace_back(std::int64_t{params.offset});
  std::optional<detail::FrameWalk> walk;
  if (full_text) {
    walk.emplace();
    walk->conditions = std::move(selection.conditions);
    walk->values = values;
    walk->start_time = params.start_time;
    walk->end_time = params.end_time;
    walk->wanted = std::uint64_t{params.limit} + params.offset;
  }
  auto task = fetch_page(db, detail::PageQuery{std::move(sql), std::move(values), std::move(walk)}, read_ui_content_row);
  co_return co_await std::move(task);
}

Task<Result<std::vector<UiEventRecord>>> search_ui_events(DatabaseManager& db, const SearchParams& params) {
  using detail::SqlValue;
  auto [where, values] = detail::ui_event_conditions(params);
  std::string sql =
      "SELECT id, timestamp, session_id, relative_ms, event_type, x, y, delta_x, delta_y, button, "
      "click_count, key_code, modifiers, text_content, text_length, app_name, app_pid, window_title, "
      "browser_url, element_role, element_name, element_value, element_description, "
      "element_automation_id, element_bounds, frame_id FROM ui_events WHERE " +
      where +
      " AND (? IS NULL OR timestamp >= ?) AND (? IS NULL OR timestamp <= ?)"
      " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  const SqlValue start = detail::time_value(params.start_time);
  const SqlValue end = detail::time_value(params.end_time);
  values.insert(values.end(), {start, start, end, end});
  values.emplace_back(std::int64_t{params.limit});
  values.emplace_back(std::int64_t{params.offset});
  auto task = fetch_rows(db, std::move(sql), std::move(values), read_ui_event_row);
  co_return co_await std::move(task);
}

Task<Result<std::vector<SearchResult>>> search(DatabaseManager& db, SearchParams params) {
  // Filters that exist only for frames turn any search into a frame search, paged in SQL.
  if (params.focused || params.browser_url) {
    auto task = search_ocr(db, params);
    co_return as_items(co_await std::move(task));
  }
  switch (params.content_type) {
    case ContentType::kOcr: {
      auto task = search_ocr(db, params);
      co_return as_items(co_await std::move(task));
    }
    case ContentType::kAudio: {
      // Audio has no application or window: such a filter matches nothing.
      if (params.app_name || params.window_name) co_return std::vector<SearchResult>{};
      auto task = search_audio(db, params);
      co_return as_items(co_await std::move(task));
    }
    case ContentType::kInput: {
      auto task = search_ui_events(db, params);
      co_return as_items(co_await std::move(task));
    }
    case ContentType::kAccessibility: {
      auto task = search_accessibility(db, params);
      co_return as_items(co_await std::move(task));
    }
    case ContentType::kMemory: {
      auto task = list_memories(db, detail::memory_filters(params), params.limit, params.offset);
      // Newest first: the listing's importance order gives way to the sort by created_at.
      co_return as_items(co_await std::move(task));
    }
    case ContentType::kAll:
      break;
  }
  auto task = search_all(db, params);
  co_return co_await std::move(task);
}

// ---- pieces shared with the count

std::string fts_column_filter(std::string_view column, std::string_view value) {
  std::string out;
  for (const auto& word : split_white_space(value)) {
    std::string cleaned;
    for (char c : word) {
      if (c != '\\' && c != '"') cleaned += c;
    }
    if (cleaned.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(column).append(":\"").append(cleaned).append("\"");
  }
  return out;
}

namespace detail {

void bind_values(Statement& statement, const std::vector<SqlValue>& values) {
  int index = 0;
  for (const auto& value : values) {
    ++index;
    std::visit([&](const auto& v) { statement.bind(index, v); }, value);
  }
}

SearchParams merged_page_params(const SearchParams& params) {
  const std::uint64_t sum = std::uint64_t{params.limit} + params.offset;
  SearchParams wide = params;
  wide.limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  wide.offset = 0;
  return wide;
}

bool frames_only(const SearchParams& params) { return params.app_name || params.window_name || params.frame_name; }

std::vector<SearchResult> merged_page(std::vector<OCRResult> frames, std::vector<AudioResult> audio,
                                      const SearchParams& params) {
  std::vector<SearchResult> merged;
  append(merged, std::move(frames));
  append(merged, std::move(audio));
  std::stable_sort(merged.begin(), merged.end(), [](const SearchResult& a, const SearchResult& b) {
    return timestamp_of(a) > timestamp_of(b);
  });
  const std::size_t skip = std::min<std::size_t>(params.offset, merged.size());
  merged.erase(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(skip));
  if (merged.size() > params.limit) merged.resize(params.limit);
  return merged;
}

SqlValue time_value(const std::optional<base::Timestamp>& t) {
  if (!t) return nullptr;
  return base::format_rfc3339(*t);
}

SqlValue int_value(const std::optional<std::uint64_t>& v) {
  if (!v) return nullptr;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(*v, kMax));
}

SqlValue text_value(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

std::string like_substring_pattern(std::string_view value) {
  std::string pattern = "%";
  for (char c : value) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

SqlValue like_value(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return like_substring_pattern(*v);
}

std::string speaker_ids_json(const std::optional<std::vector<std::int64_t>>& ids) {
  std::string json = "[";
  if (ids) {
    for (std::size_t i = 0; i < ids->size(); ++i) {
      if (i > 0) json += ',';
      json += std::to_string((*ids)[i]);
    }
  }
  json += ']';
  return json;
}

bool is_blank(std::string_view text) { return split_white_space(text).empty(); }

std::string frame_fts_expression(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return is_blank(out) ? std::string() : out;
}

std::string own_window_ids(std::string_view table) {
  // Literal text, never a bound value: only a condition written as the partial indexes' own
  // (idx_frames_own_windows, idx_ui_events_own_windows) lets the planner read them. LIKE folds
  // ASCII letter case, which for this all-ASCII word is the same as Unicode lower-casing.
  std::string out("SELECT id FROM ");
  out.append(table).append(" WHERE app_name LIKE '%").append(kOwnAppWord).append("%'");
  return out;
}

std::string own_windows_condition(std::string_view id_column, std::string_view table) {
  return std::string(id_column) + " NOT IN (" + own_window_ids(table) + ")";
}

std::pair<std::string, std::vector<SqlValue>> ui_event_conditions(const SearchParams& params) {
  std::vector<std::string> conditions;
  std::vector<SqlValue> values;
  if (!params.query.empty()) {
    conditions.emplace_back(
        "(text_content LIKE ? ESCAPE '\\' OR app_name LIKE ? ESCAPE '\\' OR window_title LIKE ? ESCAPE '\\')");
    const std::string pattern = like_substring_pattern(params.query);
    values.insert(values.end(), {pattern, pattern, pattern});
  }
  if (params.app_name && !params.app_name->empty()) {
    conditions.emplace_back("app_name LIKE ? ESCAPE '\\'");
    values.emplace_back(like_substring_pattern(*params.app_name));
  }
  if (params.window_name && !params.window_name->empty()) {
    conditions.emplace_back("window_title LIKE ? ESCAPE '\\'");
    values.emplace_back(like_substring_pattern(*params.window_name));
  }
  if (params.without_own_windows) conditions.push_back(own_windows_condition("id", "ui_events"));
  std::string where;
  for (const auto& condition : conditions) {
    if (!where.empty()) where += " AND ";
    where += condition;
  }
  if (where.empty()) where = "1=1";
  return {std::move(where), std::move(values)};
}

FrameSelection ocr_selection(const SearchParams& params) {
  FrameSelection out;
  out.expression = frame_fts_expression(
      {fts_column_filter("app_name", params.app_name.value_or("")),
       fts_column_filter("window_name", params.window_name.value_or("")),
       fts_column_filter("browser_url", params.browser_url.value_or("")),
       is_blank(params.query) ? std::string() : params.query});
  // The chunk row is joined only when a filter reads it: without it each frame is one row, and
  // every row of a large table skipped here is a random read saved per match.
  if (params.device_name) out.joins = "LEFT JOIN video_chunks ON frames.video_chunk_id = video_chunks.id ";
  out.conditions = "AND (?2 IS NULL OR frames.timestamp >= ?2) AND (?3 IS NULL OR frames.timestamp <= ?3) ";
  if (params.device_name) {
    out.conditions += "AND (?6 IS NULL OR COALESCE(video_chunks.device_name, frames.device_name) LIKE ?6 ESCAPE '\\') ";
  }
  out.conditions +=
      "AND (?7 IS NULL OR frames.machine_id = ?7) "
      "AND (?8 IS NULL OR frames.focused = ?8) "
      "AND (?9 IS NULL OR frames.name LIKE ?9 ESCAPE '\\') ";
  // The lengths are those of the listing's OCR join, kept per frame: a frame passes when any
  // of its joined rows would (with text of its own, every row measures that text; without OCR
  // rows, the one joined row measures nothing).
  if (params.min_length || params.max_length) {
    out.conditions +=
        "AND (CASE WHEN frames.full_text IS NOT NULL THEN "
        "(?4 IS NULL OR LENGTH(frames.full_text) >= ?4) AND (?5 IS NULL OR LENGTH(frames.full_text) <= ?5) "
        "WHEN EXISTS (SELECT 1 FROM ocr_text o WHERE o.frame_id = frames.id) THEN "
        "EXISTS (SELECT 1 FROM ocr_text o WHERE o.frame_id = frames.id "
        "AND (?4 IS NULL OR LENGTH(COALESCE(o.text, '')) >= ?4) "
        "AND (?5 IS NULL OR LENGTH(COALESCE(o.text, '')) <= ?5)) "
        "ELSE (?4 IS NULL OR 0 >= ?4) AND (?5 IS NULL OR 0 <= ?5) END) ";
  }
  if (params.without_own_windows) out.conditions += "AND " + own_windows_condition("frames.id", "frames") + " ";
  out.values = {
      out.expression.empty() ? SqlValue(nullptr) : SqlValue(out.expression),
      time_value(params.start_time),
      time_value(params.end_time),
      int_value(params.min_length),
      int_value(params.max_length),
      like_value(params.device_name),
      text_value(params.machine_id),
      params.focused ? SqlValue(std::int64_t{*params.focused ? 1 : 0}) : SqlValue(nullptr),
      like_value(params.frame_name),
  };
  return out;
}

FrameSelection accessibility_selection(const SearchParams& params) {
  FrameSelection out;
  out.expression = frame_fts_expression({params.query, fts_column_filter("app_name", params.app_name.value_or("")),
                                         fts_column_filter("window_name", params.window_name.value_or(""))});
  // "full_text is not empty" reads the text itself, but only up to its first byte, not into a
  // sorter.
  out.conditions =
      "AND (?2 IS NULL OR frames.timestamp >= ?2) AND (?3 IS NULL OR frames.timestamp <= ?3) "
      "AND frames.full_text IS NOT NULL AND frames.full_text != '' ";
  if (params.without_own_windows) out.conditions += "AND " + own_windows_condition("frames.id", "frames") + " ";
  out.values = {
      out.expression.empty() ? SqlValue(std::string("*")) : SqlValue(out.expression),
      time_value(params.start_time),
      time_value(params.end_time),
  };
  return out;
}

std::string frame_match_source(const FrameSelection& selection) {
  if (selection.expression.empty()) return "frames " + selection.joins + "WHERE 1=1 ";
  return "frames_fts CROSS JOIN frames ON frames.id = frames_fts.rowid " + selection.joins +
         "WHERE frames_fts MATCH (SELECT simple_query(?1)) ";
}

AudioSelection audio_selection(const SearchParams& params, bool candidates_in_time) {
  AudioSelection out;
  out.from = "FROM audio_transcriptions " + std::string(kAudioChunkJoin) + std::string(kSpeakerJoin);
  out.from.pop_back();
  std::vector<std::string> conditions;
  // No trimming: a query of spaces still asks the full-text index. The candidates are the
  // 5,000 newest matching transcriptions, in the page's own order: the best 5,000 by rank
  // would leave the newest matches of a common word off a newest-first page, and ranking costs
  // a score for every match where this reads only the matches' ids. Each match's time comes
  // from the narrow (id, timestamp, audio_chunk_id) index, which the planner would pass over
  // for the table's own id lookup, reading whole rows.
  if (!params.query.empty()) {
    std::string in_time;
    std::vector<SqlValue> time_values;
    if (candidates_in_time && params.start_time) {
      in_time += "AND candidate.timestamp >= ? ";
      time_values.push_back(time_value(params.start_time));
    }
    if (candidates_in_time && params.end_time) {
      in_time += "AND candidate.timestamp <= ? ";
      time_values.push_back(time_value(params.end_time));
    }
    conditions.emplace_back(
        "audio_transcriptions.id IN (SELECT candidate.id FROM audio_transcriptions candidate "
        "INDEXED BY idx_audio_transcriptions_id_timestamp_chunk "
        "WHERE candidate.id IN (SELECT rowid FROM audio_transcriptions_fts "
        "WHERE audio_transcriptions_fts MATCH (SELECT simple_query(?))) " +
        in_time + "ORDER BY candidate.timestamp DESC LIMIT " + std::to_string(kAudioCandidates) + ")");
    out.values.emplace_back(params.query);
    out.values.insert(out.values.end(), time_values.begin(), time_values.end());
  }
  const std::string_view length = "COALESCE(audio_transcriptions.text_length, LENGTH(audio_transcriptions.transcription))";
  std::vector<std::pair<std::string, std::vector<SqlValue>>> filters;
  if (params.start_time) filters.push_back({"audio_transcriptions.timestamp >= ?", {time_value(params.start_time)}});
  if (params.end_time) filters.push_back({"audio_transcriptions.timestamp <= ?", {time_value(params.end_time)}});
  if (params.min_length) filters.push_back({std::string(length) + " >= ?", {int_value(params.min_length)}});
  if (params.max_length) filters.push_back({std::string(length) + " <= ?", {int_value(params.max_length)}});
  // Transcriptions whose audio is elsewhere (imported from another device, or archived) are
  // found like the others: their text is here, only their media is not.
  filters.push_back({"(speakers.id IS NULL OR speakers.hallucination = 0)", {}});
  const std::size_t hallucination = filters.size() - 1;
  if (params.speaker_ids) {
    const std::string json = speaker_ids_json(params.speaker_ids);
    filters.push_back(
        {"(json_array_length(?) = 0 OR audio_transcriptions.speaker_id IN (SELECT value FROM json_each(?)))", {json, json}});
  }
  if (params.speaker_name) {
    filters.push_back({"speakers.name LIKE ? ESCAPE '\\' COLLATE NOCASE", {like_value(params.speaker_name)}});
  }
  if (params.device_name) {
    filters.push_back({"audio_transcriptions.device LIKE ? ESCAPE '\\'", {like_value(params.device_name)}});
  }
  if (params.machine_id) filters.push_back({"audio_chunks.machine_id = ?", {text_value(params.machine_id)}});
  // Each filter goes into both forms: with "?" into the conditions, numbered into `filters`
  // (each "?" of a filter takes the next of its values).
  for (std::size_t f = 0; f < filters.size(); ++f) {
    auto& [condition, values] = filters[f];
    conditions.push_back(condition);
    out.values.insert(out.values.end(), values.begin(), values.end());
    if (f == hallucination) continue;
    out.filters += "AND ";
    std::size_t next = 0;
    for (char c : condition) {
      out.filters += c;
      if (c != '?') continue;
      out.filter_values.push_back(values[next++]);
      out.filters += std::to_string(out.filter_values.size() + 1);
    }
    out.filters += ' ';
  }
  out.filters_read_speakers = params.speaker_name.has_value();
  out.filters_read_chunks = params.machine_id.has_value();
  out.filters_need_rows = params.min_length || params.max_length || params.speaker_ids || params.speaker_name ||
                          params.device_name;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) out.where += " AND ";
    out.where += conditions[i];
  }
  return out;
}

MemoryFilters memory_filters(const SearchParams& params) {
  MemoryFilters filters;
  if (!params.query.empty()) filters.query = params.query;
  // Memories store created_at as "2025-01-31T12:00:00.000Z" and compare it as text, so the
  // bounds must be written the same way to order correctly.
  if (params.start_time) filters.start_time = base::format_millis_z(*params.start_time);
  if (params.end_time) filters.end_time = base::format_millis_z(*params.end_time);
  return filters;
}

}  // namespace detail

}  // namespace glimmerbox::db
