#include "glimmerbox/db/endpoint_queries.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>
#include <variant>

#include "glimmerbox/base/task_group.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/immediate_tx.h"
#include "statement_helpers.h"

namespace glimmerbox::db {
namespace {

using base::Result;

using detail::Bound;
using detail::prepare_bound;

Result<base::Timestamp> timestamp_at(const Row& row, int index) {
  auto text = row.get<std::string>(index);
  if (!text) return base::fail(std::move(text.error()));
  return base::parse_rfc3339(*text);
}

// One `elements` row, read by column name: an unknown source reads as OCR so one odd row does
// not fail a whole page, and bounds exist only when all four sides do.
Result<Element> read_element(const Row& row) {
  Element e;
  auto id = row.get<std::int64_t>("id");
  if (!id) return base::fail(std::move(id.error()));
  e.id = *id;
  auto frame_id = row.get<std::int64_t>("frame_id");
  if (!frame_id) return base::fail(std::move(frame_id.error()));
  e.frame_id = *frame_id;
  auto source = row.get<std::string>("source");
  if (!source) return base::fail(std::move(source.error()));
  e.source = element_source_from_column(*source);
  auto role = row.get<std::string>("role");
  if (!role) return base::fail(std::move(role.error()));
  e.role = std::move(*role);
  auto text = row.get<std::optional<std::string>>("text");
  if (!text) return base::fail(std::move(text.error()));
  e.text = std::move(*text);
  auto parent = row.get<std::optional<std::int64_t>>("parent_id");
  if (!parent) return base::fail(std::move(parent.error()));
  e.parent_id = *parent;
  auto depth = row.get<std::int32_t>("depth");
  if (!depth) return base::fail(std::move(depth.error()));
  e.depth = *depth;
  std::optional<double> sides[4];
  const char* const kSides[4] = {"left_bound", "top_bound", "width_bound", "height_bound"};
  for (int i = 0; i < 4; ++i) {
    auto side = row.get<std::optional<double>>(kSides[i]);
    if (!side) return base::fail(std::move(side.error()));
    sides[i] = *side;
  }
  e.bounds = element_bounds_from_columns(sides[0], sides[1], sides[2], sides[3]);
  auto confidence = row.get<std::optional<double>>("confidence");
  if (!confidence) return base::fail(std::move(confidence.error()));
  e.confidence = *confidence;
  auto sort_order = row.get<std::int32_t>("sort_order");
  if (!sort_order) return base::fail(std::move(sort_order.error()));
  e.sort_order = *sort_order;
  return e;
}

constexpr std::string_view kElementColumns =
    "e.id, e.frame_id, e.source, e.role, e.text, e.parent_id, e.depth, e.left_bound, e.top_bound, e.width_bound, "
    "e.height_bound, e.confidence, e.sort_order";

// The element count, on a connection of its own so that it overlaps the page read.
base::Task<Result<std::int64_t>> count_elements(std::shared_ptr<Pool> pool, std::string sql,
                                                std::vector<Bound> values) {
  auto task = pool->run([&sql, &values](Connection& c) -> Result<std::int64_t> {
    auto statement = prepare_bound(c, sql, values);
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_one([](const Row& r) { return r.get<std::int64_t>(0); });
  });
  co_return co_await std::move(task);
}

}  // namespace

NeighborDirection neighbor_direction_from_text(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return lower == "backward" ? NeighborDirection::kBackward : NeighborDirection::kForward;
}

base::Task<Result<std::optional<base::Timestamp>>> get_frame_timestamp(DatabaseManager& db, std::int64_t frame_id) {
  auto task = db.read_pool->run([frame_id](Connection& c) -> Result<std::optional<base::Timestamp>> {
    auto statement = c.query("SELECT timestamp FROM frames WHERE id = ?1", frame_id);
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_optional([](const Row& r) { return timestamp_at(r, 0); });
  });
  co_return co_await std::move(task);
}

base::Task<Result<std::vector<std::int64_t>>> get_frame_ids_in_range(DatabaseManager& db, base::Timestamp start,
                                                                    base::Timestamp end) {
  auto task = db.read_pool->run([start, end](Connection& c) -> Result<std::vector<std::int64_t>> {
    auto statement = c.query("SELECT id FROM frames WHERE timestamp >= ?1 AND timestamp <= ?2 ORDER BY timestamp ASC",
                             base::format_rfc3339(start), base::format_rfc3339(end));
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_all([](const Row& r) { return r.get<std::int64_t>("id"); });
  });
  co_return co_await std::move(task);
}

base::Task<Result<std::vector<NeighborFrame>>> get_neighbor_frames(DatabaseManager& db, std::int64_t frame_id,
                                                                  NeighborDirection direction, std::uint32_t limit) {
  const std::string_view sql =
      direction == NeighborDirection::kBackward
          ? "SELECT frames.id, COALESCE(frames.snapshot_path, video_chunks.file_path) as file_path, "
            "frames.offset_index, frames.timestamp, "
            "CASE WHEN frames.snapshot_path IS NOT NULL THEN 1 ELSE 0 END as is_snapshot "
            "FROM frames LEFT JOIN video_chunks ON frames.video_chunk_id = video_chunks.id "
            "WHERE frames.id < ?1 ORDER BY frames.id DESC LIMIT ?2"
          : "SELECT frames.id, COALESCE(frames.snapshot_path, video_chunks.file_path) as file_path, "
            "frames.offset_index, frames.timestamp, "
            "CASE WHEN frames.snapshot_path IS NOT NULL THEN 1 ELSE 0 END as is_snapshot "
            "FROM frames LEFT JOIN video_chunks ON frames.video_chunk_id = video_chunks.id "
            "WHERE frames.id > ?1 ORDER BY frames.id ASC LIMIT ?2";
  auto task = db.read_pool->run([sql, frame_id, limit](Connection& c) -> Result<std::vector<NeighborFrame>> {
    auto statement = c.query(sql, frame_id, static_cast<std::int64_t>(limit));
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_all([](const Row& r) -> Result<NeighborFrame> {
      NeighborFrame out;
      auto id = r.get<std::int64_t>(0);
      if (!id) return base::fail(std::move(id.error()));
      out.id = *id;
      auto path = r.get<std::string>(1);
      if (!path) return base::fail(std::move(path.error()));
      out.file_path = std::move(*path);
      auto offset = r.get<std::int64_t>(2);
      if (!offset) return base::fail(std::move(offset.error()));
      out.offset_index = *offset;
      auto timestamp = timestamp_at(r, 3);
      if (!timestamp) return base::fail(std::move(timestamp.error()));
      out.timestamp = *timestamp;
      auto snapshot = r.get<bool>(4);
      if (!snapshot) return base::fail(std::move(snapshot.error()));
      out.is_snapshot = *snapshot;
      return out;
    });
  });
  co_return co_await std::move(task);
}

base::Task<Result<ElementSearchPage>> search_elements(DatabaseManager& db, ElementFilters filters, std::uint32_t limit,
                                                     std::uint32_t offset) {
  std::vector<std::string> parts;
  std::vector<Bound> values;
  if (filters.query) {
    parts.emplace_back("fts.text MATCH (SELECT simple_query(?))");
    values.emplace_back(*filters.query);
  }
  if (filters.frame_id) {
    parts.emplace_back("e.frame_id = ?");
    values.emplace_back(*filters.frame_id);
  }
  if (filters.source) {
    parts.emplace_back("e.source = ?");
    values.emplace_back(std::string(enum_name(*filters.source)));
  }
  if (filters.role) {
    parts.emplace_back("e.role = ?");
    values.emplace_back(*filters.role);
  }
  if (filters.start_time) {
    parts.emplace_back("f.timestamp >= ?");
    values.emplace_back(base::format_rfc3339(*filters.start_time));
  }
  if (filters.end_time) {
    parts.emplace_back("f.timestamp <= ?");
    values.emplace_back(base::format_rfc3339(*filters.end_time));
  }
  if (filters.app_name) {
    parts.emplace_back("f.app_name = ?");
    values.emplace_back(*filters.app_name);
  }
  std::string where;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    where += i == 0 ? " WHERE " : " AND ";
    where += parts[i];
  }
  const std::string join = filters.query ? " JOIN elements_fts fts ON fts.rowid = e.id" : "";

  std::string data_sql = "SELECT ";
  data_sql += kElementColumns;
  data_sql += " FROM elements e JOIN frames f ON f.id = e.frame_id";
  data_sql += join;
  data_sql += where;
  data_sql += " ORDER BY e.frame_id DESC, e.sort_order ASC LIMIT ? OFFSET ?";
  std::string count_sql = "SELECT COUNT(*) FROM elements e JOIN frames f ON f.id = e.frame_id";
  count_sql += join;
  count_sql += where;

  std::vector<Bound> data_values = values;
  data_values.emplace_back(static_cast<std::int64_t>(limit));
  data_values.emplace_back(static_cast<std::int64_t>(offset));
  auto data_task = db.read_pool->run([&data_sql, &data_values](Connection& c) -> Result<std::vector<Element>> {
    auto statement = prepare_bound(c, data_sql, data_values);
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_all(read_element);
  });
  auto count_task = count_elements(db.read_pool, std::move(count_sql), std::move(values));
  // The first failure ends the search and cancels the other read.
  auto both = base::when_all(std::move(data_task), std::move(count_task));
  auto read = co_await std::move(both);
  if (!read) co_return base::fail(std::move(read.error()));
  auto& [page, total] = *read;
  co_return ElementSearchPage{std::move(page), total};
}

base::Task<Result<std::vector<Element>>> get_frame_elements(DatabaseManager& db, std::int64_t frame_id,
                                                           std::optional<ElementSource> source) {
  auto task = db.read_pool->run([frame_id, source](Connection& c) -> Result<std::vector<Element>> {
    constexpr std::string_view kAll =
        "SELECT id, frame_id, source, role, text, parent_id, depth, left_bound, top_bound, width_bound, "
        "height_bound, confidence, sort_order FROM elements WHERE frame_id = ?1 ORDER BY sort_order";
    constexpr std::string_view kOfSource =
        "SELECT id, frame_id, source, role, text, parent_id, depth, left_bound, top_bound, width_bound, "
        "height_bound, confidence, sort_order FROM elements WHERE frame_id = ?1 AND source = ?2 ORDER BY sort_order";
    auto statement = source ? c.query(kOfSource, frame_id, enum_name(*source)) : c.query(kAll, frame_id);
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_all(read_element);
  });
  co_return co_await std::move(task);
}

base::Task<Result<std::unordered_map<std::int64_t, std::vector<std::string>>>> get_tags_batch(
    DatabaseManager& db, std::vector<std::int64_t> frame_ids) {
  using TagMap = std::unordered_map<std::int64_t, std::vector<std::string>>;
  if (frame_ids.empty()) co_return TagMap{};
  // An id listed twice would otherwise get its names twice when the list spans two chunks.
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  for (const std::int64_t id : frame_ids) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  auto task = db.read_pool->run([&ids](Connection& c) -> Result<TagMap> {
    TagMap tags;
    // One statement binds at most kMaxBoundValues ids; a longer list is read in chunks, each
    // frame's rows falling in one chunk and so staying sorted by name.
    const std::size_t chunk = static_cast<std::size_t>(kMaxBoundValues);
    for (std::size_t first = 0; first < ids.size(); first += chunk) {
      const std::size_t count = std::min(chunk, ids.size() - first);
      std::string sql =
          "SELECT vt.vision_id, t.name FROM tags t JOIN vision_tags vt ON t.id = vt.tag_id WHERE vt.vision_id IN (";
      for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
      sql += ") ORDER BY vt.vision_id, t.name";
      auto statement = c.prepare_uncached(sql);
      if (!statement) return base::fail(std::move(statement.error()));
      for (std::size_t i = 0; i < count; ++i) statement->bind(static_cast<int>(i) + 1, ids[first + i]);
      for (;;) {
        auto more = statement->step();
        if (!more) return base::fail(std::move(more.error()));
        if (!*more) break;
        const Row row = statement->row();
        auto id = row.get<std::int64_t>("vision_id");
        if (!id) return base::fail(std::move(id.error()));
        auto name = row.get<std::string>("name");
        if (!name) return base::fail(std::move(name.error()));
        tags[*id].push_back(std::move(*name));
      }
    }
    return tags;
  });
  co_return co_await std::move(task);
}

base::Task<Result<void>> remove_tags(DatabaseManager& db, std::int64_t id, TagContentType content_type,
                                     std::vector<std::string> tags) {
  auto begin = begin_immediate_with_retry(db.write_semaphore, db.write_pool);
  auto tx = co_await std::move(begin);
  if (!tx) co_return base::fail(std::move(tx.error()));
  const std::string_view unlink_sql =
      content_type == TagContentType::kVision
          ? "DELETE FROM vision_tags WHERE vision_id = ? AND tag_id = (SELECT id FROM tags WHERE name = ?)"
          : "DELETE FROM audio_tags WHERE audio_chunk_id = ? AND tag_id = (SELECT id FROM tags WHERE name = ?)";
  auto job = tx->run([id, unlink_sql, &tags](Connection& c) -> Result<void> {
    for (const std::string& name : tags) {
      auto unlink = c.query(unlink_sql, id, name);
      if (!unlink) return base::fail(std::move(unlink.error()));
      if (auto done = unlink->execute(); !done) return base::fail(std::move(done.error()));
    }
    return {};
  });
  auto removed = co_await std::move(job);
  // Returning with the guard still open rolls the transaction back.
  if (!removed) co_return base::fail(std::move(removed.error()));
  auto commit = tx->commit();
  co_return co_await std::move(commit);
}

}  // namespace glimmerbox::db
