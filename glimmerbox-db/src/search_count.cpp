// The number of matches of a search, for paging. Each statement reads one integer.
//
// The count follows the search's filters loosely on purpose: it is cheap (no tags, chunks or
// speakers are read) and the endpoint only needs a total for its page links.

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

// The full-text matches among the frames of the time range of `params`.
Task<Result<std::int64_t>> count_frames_in_window(DatabaseManager& db, std::string expression,
                                                  const SearchParams& params) {
  auto task = db.read_pool->run([expression = std::move(expression), start = detail::time_value(params.start_time),
                                 end = detail::time_value(params.end_time)](Connection& c) -> Result<std::int64_t> {
    return detail::in_read_transaction(c, [&](Connection& tx) -> Result<std::int64_t> {
      auto window = detail::ids_in_window(tx, start, end);
      if (!window) return base::fail(window.error());
      if (!*window) return std::int64_t{0};
      std::string sql =
          "SELECT COUNT(*) FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query(?1)) "
          "AND frames_fts.rowid BETWEEN ?2 AND ?3 AND +frames_fts.rowid IN (SELECT id FROM frames WHERE 1=1 ";
      std::vector<detail::SqlValue> values = {expression, (*window)->low, (*window)->high};
      if (!std::holds_alternative<std::nullptr_t>(start)) {
        values.push_back(start);
        sql += "AND timestamp >= ?" + std::to_string(values.size()) + " ";
      }
      if (!std::holds_alternative<std::nullptr_t>(end)) {
        values.push_back(end);
        sql += "AND timestamp <= ?" + std::to_string(values.size()) + " ";
      }
      sql += ")";
      auto statement = tx.prepare(sql);
      if (!statement) return base::fail(statement.error());
      detail::bind_values(*statement, values);
      return statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
    });
  });
  co_return co_await std::move(task);
}

Task<Result<std::int64_t>> count_frames(DatabaseManager& db, const SearchParams& params) {
  const std::string expression = detail::frame_fts_expression(
      {params.query, fts_column_filter("app_name", params.app_name.value_or("")),
       fts_column_filter("window_name", params.window_name.value_or("")),
       fts_column_filter("browser_url", params.browser_url.value_or(""))});
  const bool full_text = !expression.empty();
  // With no filter on the frame row, the index alone answers: it holds one row per frame with
  // text, keyed by the frame's id, added and removed with the frame by the table's triggers.
  // Joining every match to its frame row only to count it costs one random read per match.
  const bool frame_filters = params.start_time || params.end_time || params.min_length || params.max_length ||
                             params.frame_name || params.focused;
  if (full_text && !frame_filters) {
    auto task = count_rows(db, "SELECT COUNT(*) FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query(?1))",
                           {detail::SqlValue(expression)});
    co_return co_await std::move(task);
  }
  // A time range alone needs no frame row either: the time index gives the ids of the window,
  // and the index's matches are counted among them, starting from the window's id range (the
  // unary plus keeps the id list a filter: as a constraint the index would be searched once
  // per id of the window).
  const bool time_only = !params.min_length && !params.max_length && !params.frame_name && !params.focused;
  if (full_text && time_only) {
    auto task = count_frames_in_window(db, expression, params);
    co_return co_await std::move(task);
  }
  std::string sql = "SELECT COUNT(DISTINCT frames.id) FROM frames ";
  if (full_text) sql += "JOIN frames_fts ON frames.id = frames_fts.rowid ";
  sql += "WHERE 1=1 ";
  if (full_text) sql += "AND frames_fts MATCH (SELECT simple_query(?1)) ";
  sql +=
      "AND (?2 IS NULL OR frames.timestamp >= ?2) "
      "AND (?3 IS NULL OR frames.timestamp <= ?3) "
      "AND (?4 IS NULL OR LENGTH(COALESCE(frames.full_text, '')) >= ?4) "
      "AND (?5 IS NULL OR LENGTH(COALESCE(frames.full_text, '')) <= ?5) "
      "AND (?6 IS NULL OR frames.name LIKE ?6 ESCAPE '\\') "
      "AND (?7 IS NULL OR frames.focused = ?7)";
  std::vector<detail::SqlValue> values = {
      full_text ? detail::SqlValue(expression) : detail::SqlValue(std::string("*")),
      detail::time_value(params.start_time),
      detail::time_value(params.end_time),
      detail::int_value(params.min_length),
      detail::int_value(params.max_length),
      detail::like_value(params.frame_name),
      params.focused ? detail::SqlValue(std::int64_t{*params.focused ? 1 : 0}) : detail::SqlValue(nullptr),
  };
  auto task = count_rows(db, std::move(sql), std::move(values));
  co_return co_await std::move(task);
}

// Counts the matching transcriptions themselves: the full-text row of a transcription is keyed
// by the transcription's id, so joining on it (not on the shared chunk id) neither counts the
// chunk's other transcriptions nor counts one transcription once per matching sibling.
Task<Result<std::int64_t>> count_audio(DatabaseManager& db, const SearchParams& params) {
  const bool full_text = !params.query.empty();  // no trimming, as in the audio search
  // Without other filters the index alone answers: its rows are the transcriptions' own
  // (same id, kept in step by the table's triggers).
  const bool filters = params.start_time || params.end_time || params.min_length || params.max_length ||
                       params.speaker_name || (params.speaker_ids && !params.speaker_ids->empty());
  if (full_text && !filters) {
    auto task = count_rows(db,
                           "SELECT COUNT(*) FROM audio_transcriptions_fts "
                           "WHERE audio_transcriptions_fts MATCH (SELECT simple_query(?1))",
                           {detail::SqlValue(params.query)});
    co_return co_await std::move(task);
  }
  std::string sql = "SELECT COUNT(DISTINCT audio_transcriptions.id) FROM ";
  sql += full_text ? "audio_transcriptions_fts JOIN audio_transcriptions "
                     "ON audio_transcriptions_fts.rowid = audio_transcriptions.id "
                   : "audio_transcriptions ";
  if (params.speaker_name) sql += "LEFT JOIN speakers ON audio_transcriptions.speaker_id = speakers.id ";
  sql += full_text ? "WHERE audio_transcriptions_fts MATCH (SELECT simple_query(?1)) " : "WHERE 1=1 ";
  sql +=
      "AND (?2 IS NULL OR audio_transcriptions.timestamp >= ?2) "
      "AND (?3 IS NULL OR audio_transcriptions.timestamp <= ?3) "
      "AND (?4 IS NULL OR COALESCE(audio_transcriptions.text_length, "
      "LENGTH(audio_transcriptions.transcription)) >= ?4) "
      "AND (?5 IS NULL OR COALESCE(audio_transcriptions.text_length, "
      "LENGTH(audio_transcriptions.transcription)) <= ?5) "
      "AND (json_array_length(?6) = 0 OR audio_transcriptions.speaker_id IN (SELECT value FROM json_each(?6)))";
  std::vector<detail::SqlValue> values = {
      full_text ? detail::SqlValue(params.query) : detail::SqlValue(std::string("*")),
      detail::time_value(params.start_time),
      detail::time_value(params.end_time),
      detail::int_value(params.min_length),
      detail::int_value(params.max_length),
      detail::speaker_ids_json(params.speaker_ids),
  };
  if (params.speaker_name) {
    sql += " AND speakers.name LIKE ?7 ESCAPE '\\' COLLATE NOCASE";
    values.push_back(detail::like_value(params.speaker_name));
  }
  auto task = count_rows(db, std::move(sql), std::move(values));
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

// Frames and audio of an unfiltered "all" count, at the same time on two connections.
Task<Result<std::int64_t>> count_all(DatabaseManager& db, const SearchParams& params) {
  SearchParams frames;
  frames.query = params.query;
  frames.min_length = params.min_length;
  frames.max_length = params.max_length;
  frames.frame_name = params.frame_name;
  frames.start_time = params.start_time;
  frames.end_time = params.end_time;
  SearchParams audio;
  audio.query = params.query;
  audio.min_length = params.min_length;
  audio.max_length = params.max_length;
  audio.speaker_ids = params.speaker_ids;
  audio.speaker_name = params.speaker_name;
  audio.start_time = params.start_time;
  audio.end_time = params.end_time;

  // The first failure ends the count and cancels the other.
  auto frame_count = count_frames(db, frames);
  auto audio_count = count_audio(db, audio);
  auto both = base::when_all(std::move(frame_count), std::move(audio_count));
  auto counted = co_await std::move(both);
  if (!counted) co_return base::fail(std::move(counted.error()));
  const auto [frame_total, audio_total] = *counted;
  co_return frame_total + audio_total;
}

}  // namespace

Task<Result<std::int64_t>> count_search_results(DatabaseManager& db, SearchParams params) {
  // Filters that exist only for frames make any count a frame count.
  if (params.browser_url || params.focused) {
    auto task = count_frames(db, params);
    co_return co_await std::move(task);
  }
  switch (params.content_type) {
    case ContentType::kAll: {
      if (params.app_name || params.window_name) {
        auto task = count_frames(db, params);
        co_return co_await std::move(task);
      }
      auto task = count_all(db, params);
      co_return co_await std::move(task);
    }
    case ContentType::kOcr:
    case ContentType::kAccessibility: {
      auto task = count_frames(db, params);
      co_return co_await std::move(task);
    }
    case ContentType::kAudio: {
      auto task = count_audio(db, params);
      co_return co_await std::move(task);
    }
    case ContentType::kInput: {
      auto task = count_ui_events(db, params);
      co_return co_await std::move(task);
    }
    case ContentType::kMemory:
      break;
  }
  auto task = count_memories(db, detail::memory_filters(params));
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::db
