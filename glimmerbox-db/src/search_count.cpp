// The number of items of a search, for paging. Each statement reads one integer.
//
// Every count selects with the very conditions of the listing it counts (the selections of
// search.cpp), so the total is what the pages list: a total larger than the items would send
// a client after pages that come back empty, a smaller one would hide items. The cheaper forms
// below are used only where they give the same number.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "glimmerbox/base/task_group.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/memories.h"
#include "glimmerbox/db/search.h"
#include "search_frame_page.h"
#include "search_parts.h"

namespace glimmerbox::db {

using base::Result;
using base::Task;

namespace {

Task<Result<std::int64_t>> count_rows(DatabaseManager& db, std::string sql, std::vector<detail::SqlValue> values) {
  auto task = db.read_pool->run(
      [sql = std::move(sql), values = std::move(values)](Connection& c) -> Result<std::int64_t> {
        auto statement = c.prepare(sql);
        if (!statement) return base::fail(statement.error());
        detail::bind_values(*statement, values);
        return statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
      });
  co_return co_await std::move(task);
}

Task<Result<std::int64_t>> no_count() { co_return std::int64_t{0}; }

Result<std::int64_t> count_on(Connection& c, const std::string& sql, const std::vector<detail::SqlValue>& values) {
  auto statement = c.prepare(sql);
  if (!statement) return base::fail(statement.error());
  detail::bind_values(*statement, values);
  return statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
}

// Whether some frame is one of the recorder's own windows (from their partial index).
Result<bool> any_own_window(Connection& c) {
  auto statement = c.prepare("SELECT EXISTS (" + detail::own_window_ids("frames") + ")");
  if (!statement) return base::fail(statement.error());
  auto found = statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
  if (!found) return base::fail(found.error());
  return *found != 0;
}

// The full-text matches among the frames of the time range of `params`.
Result<std::int64_t> count_frames_in_window(Connection& tx, const std::string& expression, const SearchParams& params) {
  const detail::SqlValue start = detail::time_value(params.start_time);
  const detail::SqlValue end = detail::time_value(params.end_time);
  auto window = detail::ids_in_window(tx, start, end);
  if (!window) return base::fail(window.error());
  if (!*window) return std::int64_t{0};
  std::string sql =
      "SELECT COUNT(*) FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query(?1)) "
      "AND frames_fts.rowid BETWEEN ?2 AND ?3 AND +frames_fts.rowid IN (SELECT id FROM frames WHERE 1=1 ";
  std::vector<detail::SqlValue> values = {expression, (*window)->low, (*window)->high};
  sql += detail::window_conditions(start, end, values);
  sql += ")";
  if (params.without_own_windows) {
    auto own = any_own_window(tx);
    if (!own) return base::fail(own.error());
    if (*own) sql += " AND " + detail::own_windows_condition("frames_fts.rowid", "frames");
  }
  return count_on(tx, sql, values);
}

// The frames a frame selection lists. `row_filters`: whether its conditions hold more than the
// time range and what a full-text row already proves (a frame has one exactly when its
// full_text is not empty: the table's triggers add and remove it with the frame).
Result<std::int64_t> count_frames_in(Connection& tx, const detail::FrameSelection& selection,
                                     const SearchParams& params, bool row_filters,
                                     std::optional<std::int64_t> matches = {}) {
  const bool full_text = !selection.expression.empty();
  // With no filter on the frame row, the index alone answers: it holds one row per frame with
  // text, keyed by the frame's id. Joining every match to its frame row only to count it costs
  // one random read per match. The recorder's own windows are left out by their ids, from
  // their partial index: each match's rowid is read and probed in that list, no frame row.
  // (Subtracting the own windows' matches, looked up one by one, is free without any, but
  // costs tens of microseconds per own frame: 170 ms with 1,000 of them for a common word.)
  if (full_text && !row_filters && !params.start_time && !params.end_time) {
    const std::string sql = "SELECT COUNT(*) FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query(?1))";
    // The matches counted already are this statement's answer.
    if (!params.without_own_windows) {
      if (matches) return *matches;
      return count_on(tx, sql, {detail::SqlValue(selection.expression)});
    }
    // Probing each match's id in the list of own windows costs as much as counting the matches,
    // even when the list is empty: it is left out when there is no own window to leave out.
    auto own = any_own_window(tx);
    if (!own) return base::fail(own.error());
    if (!*own && matches) return *matches;
    const std::string counted = *own ? sql + " AND " + detail::own_windows_condition("frames_fts.rowid", "frames") : sql;
    return count_on(tx, counted, {detail::SqlValue(selection.expression)});
  }
  // A time range alone needs no frame row either: the time index gives the ids of the window,
  // and the index's matches are counted among them, starting from the window's id range (the
  // unary plus keeps the id list a filter: as a constraint the index would be searched once
  // per id of the window).
  if (full_text && !row_filters) return count_frames_in_window(tx, selection.expression, params);
  return count_on(tx, "SELECT COUNT(*) FROM " + detail::frame_match_source(selection) + selection.conditions,
                  selection.values);
}

// The frames the accessibility-text search lists: those with text of their own, which every
// frame with a full-text row has.
Task<Result<std::int64_t>> count_accessibility(DatabaseManager& db, const SearchParams& params) {
  auto task = db.read_pool->run([params](Connection& c) -> Result<std::int64_t> {
    return detail::in_read_transaction(
        c, [&](Connection& tx) { return count_frames_in(tx, detail::accessibility_selection(params), params, false); });
  });
  co_return co_await std::move(task);
}

// From how many matches the chunks' ids are checked for gaps before a count: below it the chunks
// are looked up. The check (a count of the chunks' index and two probes, about 5 us with 4,000
// chunks and 20 us with 75,000) costs what a few dozen look-ups do, where a word of 400
// transcriptions spent 0.4 ms looking up each match's chunk.
constexpr std::int64_t kDenseChunksFrom = 50;

// The chunks' lowest and highest id when every id between them is a chunk's; nothing when
// there is a gap (or no chunk).
Result<std::optional<detail::FrameIdRange>> dense_chunk_ids(Connection& c) {
  // Three sub-selects: alone, the count reads the table's pages without its rows, and MIN and MAX
  // read one row each; together in one select every row would be read.
  auto statement = c.prepare(
      "SELECT (SELECT COUNT(*) FROM audio_chunks), (SELECT MIN(id) FROM audio_chunks), "
      "(SELECT MAX(id) FROM audio_chunks)");
  if (!statement) return base::fail(statement.error());
  return statement->fetch_one([](const Row& row) -> Result<std::optional<detail::FrameIdRange>> {
    auto count = row.get<std::int64_t>(0);
    if (!count) return base::fail(count.error());
    auto low = row.get<std::optional<std::int64_t>>(1);
    if (!low) return base::fail(low.error());
    auto high = row.get<std::optional<std::int64_t>>(2);
    if (!high) return base::fail(high.error());
    if (!*low || !*high || **high - **low + 1 != *count) return std::optional<detail::FrameIdRange>();
    return std::optional<detail::FrameIdRange>(detail::FrameIdRange{**low, **high});
  });
}

// Whether some transcription names a chunk id outside `chunks`, read from the index on the
// transcriptions' chunk ids (the column is NOT NULL).
Result<bool> transcriptions_outside_chunks(Connection& c, detail::FrameIdRange chunks) {
  auto statement = c.prepare(
      "SELECT EXISTS (SELECT 1 FROM audio_transcriptions WHERE audio_chunk_id < ?1) "
      "OR EXISTS (SELECT 1 FROM audio_transcriptions WHERE audio_chunk_id > ?2)");
  if (!statement) return base::fail(statement.error());
  detail::bind_values(*statement, {chunks.low, chunks.high});
  auto found = statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
  if (!found) return base::fail(found.error());
  return *found != 0;
}

// The transcriptions the audio search lists, one each.
Result<std::int64_t> count_audio_in_selection(Connection& tx, const SearchParams& params,
                                              std::optional<std::int64_t> known_matches) {
  detail::AudioSelection selection = detail::audio_selection(params);
  std::string sql = "SELECT COUNT(*) " + selection.from + " WHERE " + selection.where;
  if (params.query.empty()) return count_on(tx, sql, selection.values);
  // With no more matches than the candidates' cap, every match is a candidate: the matches are
  // counted without first sorting them all by time, and without the speaker of each unless a
  // filter reads it or some speaker's rows are left out; then, with no filter on the rest of
  // the row, each match is read from the narrow (id, timestamp, audio_chunk_id) index alone.
  const std::string& query = params.query;
  auto matches = known_matches ? Result<std::int64_t>(*known_matches) : detail::audio_match_count(tx, query);
  if (!matches) return base::fail(matches.error());
  if (*matches > detail::kAudioCandidates) return count_on(tx, sql, selection.values);
  auto hallucinated = detail::any_hallucinated_speaker(tx);
  if (!hallucinated) return base::fail(hallucinated.error());
  std::vector<detail::SqlValue> values{query};
  values.insert(values.end(), selection.filter_values.begin(), selection.filter_values.end());
  const std::string matching =
      "audio_transcriptions.id IN (SELECT rowid FROM audio_transcriptions_fts "
      "WHERE audio_transcriptions_fts MATCH (SELECT simple_query(?1))) ";
  // A match counts only with its chunk's row. When the chunks' ids have no gap (chunks are
  // removed oldest first), a chunk id within their range names a row that exists, so the
  // narrow index alone answers: each match's chunk is checked against the range instead of
  // being looked up, which is half the work of a common word's count.
  if (*matches >= kDenseChunksFrom && !selection.filters_need_rows && !selection.filters_read_chunks &&
      !*hallucinated) {
    auto chunks = dense_chunk_ids(tx);
    if (!chunks) return base::fail(chunks.error());
    // With no other filter, and no transcription at all naming a chunk outside that range
    // (two probes of the chunk index), every match counts: the full-text count is the answer
    // (the index holds one row per transcription with text, keyed by its id, as the frames'
    // count relies on for frames).
    if (*chunks && selection.filters.empty()) {
      auto outside = transcriptions_outside_chunks(tx, **chunks);
      if (!outside) return base::fail(outside.error());
      if (!*outside) return *matches;
    }
    if (*chunks) {
      values.emplace_back((*chunks)->low);
      values.emplace_back((*chunks)->high);
      const std::string n = std::to_string(values.size());
      return count_on(tx,
                      "SELECT COUNT(*) FROM audio_transcriptions INDEXED BY "
                      "idx_audio_transcriptions_id_timestamp_chunk WHERE " +
                          matching + selection.filters + "AND audio_transcriptions.audio_chunk_id BETWEEN ?" +
                          std::to_string(values.size() - 1) + " AND ?" + n,
                      values);
    }
  }
  std::string counted = "SELECT COUNT(*) FROM audio_transcriptions ";
  if (!selection.filters_need_rows && !*hallucinated) {
    counted += "INDEXED BY idx_audio_transcriptions_id_timestamp_chunk ";
  }
  counted += detail::kAudioChunkJoin;
  if (*hallucinated || selection.filters_read_speakers) counted += detail::kSpeakerJoin;
  counted += "WHERE " + matching;
  counted += selection.filters;
  if (*hallucinated) counted += detail::kHallucinationCondition;
  return count_on(tx, counted, values);
}


// count_ocr_in and count_audio_in, each in a read job of its own.
Task<Result<std::int64_t>> count_ocr(DatabaseManager& db, const SearchParams& params) {
  auto task = db.read_pool->run([params](Connection& c) -> Result<std::int64_t> {
    return detail::in_read_transaction(c, [&](Connection& tx) { return detail::count_ocr_in(tx, params); });
  });
  co_return co_await std::move(task);
}
Task<Result<std::int64_t>> count_audio(DatabaseManager& db, const SearchParams& params) {
  auto task = db.read_pool->run([params](Connection& c) -> Result<std::int64_t> {
    return detail::in_read_transaction(c, [&](Connection& tx) { return detail::count_audio_in(tx, params); });
  });
  co_return co_await std::move(task);
}

Task<Result<std::int64_t>> count_ui_events(DatabaseManager& db, const SearchParams& params) {
  auto [where, values] = detail::ui_event_conditions(params);
  std::string sql = "SELECT COUNT(*) FROM ui_events WHERE " + where +
                    " AND (? IS NULL OR timestamp >= ?) AND (? IS NULL OR timestamp <= ?)";
  const detail::SqlValue start = detail::time_value(params.start_time);
  const detail::SqlValue end = detail::time_value(params.end_time);
  values.insert(values.end(), {start, start, end, end});
  auto task = count_rows(db, std::move(sql), std::move(values));
  co_return co_await std::move(task);
}

// The sub-queries of an "all" search, counted at the same time on their own connections: the
// frames (each once: a frame's own text is its frame item's text) and the transcriptions unless
// a frame-only filter leaves them out.
Task<Result<std::int64_t>> count_all(DatabaseManager& db, const SearchParams& params) {
  auto frames = count_ocr(db, params);
  auto audio = detail::frames_only(params) ? no_count() : count_audio(db, params);
  // The first failure ends the count and cancels the other.
  auto all = base::when_all(std::move(frames), std::move(audio));
  auto counted = co_await std::move(all);
  if (!counted) co_return base::fail(std::move(counted.error()));
  const auto [frame_total, audio_total] = *counted;
  co_return frame_total + audio_total;
}

}  // namespace

namespace detail {

// The frames the frame search lists.
Result<std::int64_t> count_ocr_in(Connection& tx, const SearchParams& params, std::optional<std::int64_t> matches) {
  const bool row_filters = params.min_length || params.max_length || params.device_name || params.machine_id ||
                           params.focused || params.frame_name;
  return count_frames_in(tx, ocr_selection(params), params, row_filters, matches);
}

Result<std::int64_t> count_audio_in(Connection& tx, const SearchParams& params, std::optional<std::int64_t> matches) {
  return count_audio_in_selection(tx, params, matches);
}

}  // namespace detail

Task<Result<std::int64_t>> count_search_results(DatabaseManager& db, SearchParams params) {
  // The dispatch of search(), case by case.
  if (params.focused || params.browser_url) {
    auto task = count_ocr(db, params);
    co_return co_await std::move(task);
  }
  switch (params.content_type) {
    case ContentType::kOcr: {
      auto task = count_ocr(db, params);
      co_return co_await std::move(task);
    }
    case ContentType::kAudio: {
      // Audio has no application or window: such a filter matches nothing.
      if (params.app_name || params.window_name) co_return std::int64_t{0};
      auto task = count_audio(db, params);
      co_return co_await std::move(task);
    }
    case ContentType::kInput: {
      auto task = count_ui_events(db, params);
      co_return co_await std::move(task);
    }
    case ContentType::kAccessibility: {
      auto task = count_accessibility(db, params);
      co_return co_await std::move(task);
    }
    case ContentType::kMemory: {
      auto task = count_memories(db, detail::memory_filters(params));
      co_return co_await std::move(task);
    }
    case ContentType::kAll:
      break;
  }
  auto task = count_all(db, params);
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::db
