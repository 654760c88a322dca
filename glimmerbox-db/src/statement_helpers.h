#pragma once
// Statement helpers shared by the query files of this library.

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/deletion.h"

namespace glimmerbox::db::detail {

// Runs one statement with its values; the number of rows it changed.
template <class... Values>
base::Result<std::uint64_t> run_statement(Connection& c, std::string_view sql, const Values&... values) {
  auto stmt = c.query(sql, values...);
  if (!stmt) return base::fail(std::move(stmt.error()));
  return stmt->execute();
}

// Records, before a deletion removes them, the sync ids that `select_sync_ids` (one column named
// sync_id) yields, so that no later download imports those records again. Only imported rows
// carry a sync id; NULLs are passed over.
template <class... Values>
base::Result<std::uint64_t> remember_deleted_sync_ids(Connection& c, std::string_view select_sync_ids,
                                                      const Values&... values) {
  std::string sql = "INSERT OR IGNORE INTO sync_deleted_records (sync_id) SELECT sync_id FROM (";
  sql += select_sync_ids;
  sql += ") WHERE sync_id IS NOT NULL";
  return run_statement(c, sql, values...);
}

// Notes on `c`, before a deletion removes them, the frames that `select` yields (columns id and
// timestamp): the caches they reach by the deletion feed file frame images by time.
template <class... Values>
base::Result<void> note_deleted_frames(Connection& c, std::string_view select, const Values&... values) {
  auto stmt = c.query(select, values...);
  if (!stmt) return base::fail(std::move(stmt.error()));
  auto rows = stmt->fetch_all([](const Row& row) -> base::Result<DeletedFrame> {
    auto id = row.get<std::int64_t>("id");
    if (!id) return base::fail(std::move(id.error()));
    auto timestamp = row.get<std::string>("timestamp");
    if (!timestamp) return base::fail(std::move(timestamp.error()));
    return DeletedFrame{*id, std::move(*timestamp)};
  });
  if (!rows) return base::fail(std::move(rows.error()));
  c.note_deleted(DeletedRecords{.frames = std::move(*rows)});
  return {};
}

// The same for transcriptions (columns audio_chunk_id, start_time and timestamp), which the
// caches hold by chunk and start.
template <class... Values>
base::Result<void> note_deleted_transcriptions(Connection& c, std::string_view select, const Values&... values) {
  auto stmt = c.query(select, values...);
  if (!stmt) return base::fail(std::move(stmt.error()));
  auto rows = stmt->fetch_all([](const Row& row) -> base::Result<DeletedTranscription> {
    auto chunk = row.get<std::int64_t>("audio_chunk_id");
    if (!chunk) return base::fail(std::move(chunk.error()));
    auto start = row.get<std::optional<double>>("start_time");
    if (!start) return base::fail(std::move(start.error()));
    auto timestamp = row.get<std::string>("timestamp");
    if (!timestamp) return base::fail(std::move(timestamp.error()));
    return DeletedTranscription{*chunk, *start, std::move(*timestamp)};
  });
  if (!rows) return base::fail(std::move(rows.error()));
  c.note_deleted(DeletedRecords{.transcriptions = std::move(*rows)});
  return {};
}

// A value bound to a placeholder of a built statement, in placeholder order.
using Bound = std::variant<std::string, std::int64_t>;

inline base::Result<Statement> prepare_bound(Connection& connection, const std::string& sql,
                                             const std::vector<Bound>& values) {
  auto statement = connection.prepare(sql);
  if (!statement) return base::fail(std::move(statement.error()));
  int index = 0;
  for (const Bound& value : values) {
    std::visit([&](const auto& v) { statement->bind(++index, v); }, value);
  }
  return statement;
}

// A column holding a stored RFC 3339 time.
inline base::Result<base::Timestamp> timestamp_column(const Row& row, std::string_view column) {
  auto text = row.get<std::string>(column);
  if (!text) return base::fail(std::move(text.error()));
  return base::parse_rfc3339(*text);
}

}  // namespace glimmerbox::db::detail
