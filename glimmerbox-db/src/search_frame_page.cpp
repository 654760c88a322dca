#include "search_frame_page.h"

#include <limits>
#include <utility>
#include <variant>

#include "glimmerbox/db/connection.h"

namespace glimmerbox::db::detail {

using base::Result;

namespace {

constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
constexpr FrameIdRange kAllIds{kLowest, kHighest};
constexpr FrameIdRange kNoIds{1, 0};

// The id of one frame at the edge of a time bound: the newest at or before `end`, or the
// oldest at or after `start`. Nothing when no frame lies on that side of the bound. Only a
// first guess of where the window's ids are: the check of frame_page_range proves it.
Result<std::optional<std::int64_t>> edge_frame(Connection& c, const std::string& sql, const SqlValue& bound) {
  auto statement = c.prepare(sql);
  if (!statement) return base::fail(statement.error());
  bind_values(*statement, {bound});
  return statement->fetch_optional([](const Row& row) { return row.get<std::int64_t>(0); });
}

struct Walked {
  std::int64_t count = 0;
  std::optional<std::int64_t> lowest_id;
  SqlValue oldest;  // the oldest stored time among the walked matches, as stored
};

SqlValue stored_value(const Row& row, int index) {
  switch (row.type(index)) {
    case ValueType::kText: {
      auto text = row.get<std::string>(index);
      if (text) return std::move(*text);
      break;
    }
    case ValueType::kInteger: {
      auto number = row.get<std::int64_t>(index);
      if (number) return *number;
      break;
    }
    default:
      break;
  }
  return nullptr;
}

// The `wanted` matches with the highest ids within `range`: how many there are, the lowest id
// and the oldest time among them.
Result<Walked> walk_matches(Connection& c, const FrameWalk& walk, FrameIdRange range) {
  const std::size_t n = walk.values.size();
  const std::string rows(walk.table.rows);
  const std::string fts(walk.table.fts);
  std::string sql = "SELECT COUNT(*), MIN(id), MIN(ts) FROM (SELECT " + rows + ".id AS id, " + rows +
                    ".timestamp AS ts FROM " + fts + " CROSS JOIN " + rows + " ON " + rows + ".id = " + fts +
                    ".rowid ";
  sql += walk.joins;
  sql += "WHERE " + fts + " MATCH (SELECT simple_query(?1)) ";
  sql += frame_id_range_condition(n, walk.table);
  sql += walk.conditions;
  sql += "ORDER BY " + fts + ".rowid DESC LIMIT ?" + std::to_string(n + 3) + ")";
  auto statement = c.prepare(sql);
  if (!statement) return base::fail(statement.error());
  std::vector<SqlValue> values = walk.values;
  values.emplace_back(range.low);
  values.emplace_back(range.high);
  values.emplace_back(static_cast<std::int64_t>(std::min<std::uint64_t>(walk.wanted, kHighest)));
  bind_values(*statement, values);
  return statement->fetch_one([](const Row& row) -> Result<Walked> {
    Walked out;
    auto count = row.get<std::int64_t>(0);
    if (!count) return base::fail(count.error());
    auto lowest = row.get<std::optional<std::int64_t>>(1);
    if (!lowest) return base::fail(lowest.error());
    out.count = *count;
    out.lowest_id = *lowest;
    out.oldest = stored_value(row, 2);
    return out;
  });
}

}  // namespace

std::string window_conditions(const SqlValue& from, const SqlValue& to, std::vector<SqlValue>& values) {
  std::string sql;
  if (!std::holds_alternative<std::nullptr_t>(from)) {
    values.push_back(from);
    sql += "AND timestamp >= ?" + std::to_string(values.size()) + " ";
  }
  if (!std::holds_alternative<std::nullptr_t>(to)) {
    values.push_back(to);
    sql += "AND timestamp <= ?" + std::to_string(values.size()) + " ";
  }
  return sql;
}

// Found without reading every entry of the window: the rows that the listing of rows written out
// of time order leaves out are in time order among themselves, so none of them in the window
// has an id below that of the window's first such row in the time index (the lowest id among
// equal times) or above that of its last (the highest id among equal times); the listed rows of
// the window are read from the listing's own time index. Where ids follow time that is two
// look-ups and an empty range of the listing, instead of the window's thousands of entries.
Result<std::optional<FrameIdRange>> ids_in_window(Connection& c, const SqlValue& from, const SqlValue& to,
                                                  WalkedTable table) {
  std::vector<SqlValue> values;
  const std::string window = "WHERE 1=1 " + window_conditions(from, to, values);
  const std::string rows(table.rows);
  const std::string listing(table.out_of_order);
  const std::string in_order = "AND NOT EXISTS (SELECT 1 FROM " + listing + " WHERE " + listing + ".id = " + rows +
                               ".id) ";
  auto statement = c.prepare("SELECT (SELECT id FROM " + rows + " " + window + in_order +
                             "ORDER BY timestamp, id LIMIT 1), (SELECT id FROM " + rows + " " + window + in_order +
                             "ORDER BY timestamp DESC, id DESC LIMIT 1), (SELECT MIN(id) FROM " + listing + " " +
                             window + "), (SELECT MAX(id) FROM " + listing + " " + window + ")");
  if (!statement) return base::fail(statement.error());
  bind_values(*statement, values);
  return statement->fetch_one([](const Row& row) -> Result<std::optional<FrameIdRange>> {
    std::optional<std::int64_t> edges[4];
    for (int i = 0; i < 4; ++i) {
      auto id = row.get<std::optional<std::int64_t>>(i);
      if (!id) return base::fail(id.error());
      edges[i] = *id;
    }
    std::optional<FrameIdRange> out;
    const auto widen = [&out](std::optional<std::int64_t> low, std::optional<std::int64_t> high) {
      if (!low || !high) return;
      if (!out) out = FrameIdRange{*low, *high};
      out->low = std::min(out->low, *low);
      out->high = std::max(out->high, *high);
    };
    widen(edges[0], edges[1]);
    widen(edges[2], edges[3]);
    return out;
  });
}

std::string frame_id_range_condition(std::size_t value_count, WalkedTable table) {
  return "AND " + std::string(table.fts) + ".rowid BETWEEN ?" + std::to_string(value_count + 1) + " AND ?" +
         std::to_string(value_count + 2) + " ";
}

Result<FrameIdRange> frame_page_range(Connection& c, const FrameWalk& walk) {
  if (walk.wanted == 0) return kNoIds;
  const SqlValue start = time_value(walk.start_time);
  const SqlValue end = time_value(walk.end_time);

  // Where the time window's ids probably are; an empty side of the window empties the page.
  FrameIdRange walked = kAllIds;
  const std::string rows(walk.table.rows);
  if (walk.end_time) {
    auto edge =
        edge_frame(c, "SELECT id FROM " + rows + " WHERE timestamp <= ?1 ORDER BY timestamp DESC LIMIT 1", end);
    if (!edge) return base::fail(edge.error());
    if (!*edge) return kNoIds;
    walked.high = **edge;
  }
  if (walk.start_time) {
    auto edge = edge_frame(c, "SELECT id FROM " + rows + " WHERE timestamp >= ?1 ORDER BY timestamp LIMIT 1", start);
    if (!edge) return base::fail(edge.error());
    if (!*edge) return kNoIds;
    walked.low = **edge;
  }

  auto matches = walk_matches(c, walk, walked);
  if (!matches) return base::fail(matches.error());
  // The window the page's matches lie in: from the oldest walked match when the walk found as
  // many as wanted (a page can hold nothing older), else the whole time range.
  SqlValue from = start;
  if (matches->count >= 0 && static_cast<std::uint64_t>(matches->count) >= walk.wanted) {
    // A stored time that is not text cannot be compared with the index's text: no shortcut.
    if (!std::holds_alternative<std::string>(matches->oldest) || !matches->lowest_id) return kAllIds;
    from = matches->oldest;
    walked.low = *matches->lowest_id;
  } else if (!walk.start_time && !walk.end_time) {
    return kAllIds;  // the walk saw every match there is
  }
  // Every row of that window must have an id within the range (each row the page can hold is in
  // the window): the window's own ids are the range.
  auto window = ids_in_window(c, from, end, walk.table);
  if (!window) return base::fail(window.error());
  if (!*window) return walked;
  return **window;
}

Result<std::int64_t> audio_match_count(Connection& c, const std::string& query) {
  auto statement = c.prepare(
      "SELECT COUNT(*) FROM (SELECT rowid FROM audio_transcriptions_fts "
      "WHERE audio_transcriptions_fts MATCH (SELECT simple_query(?1)) LIMIT ?2)");
  if (!statement) return base::fail(statement.error());
  bind_values(*statement, {query, kAudioCandidates + 1});
  return statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
}

Result<bool> walk_is_cheaper(Connection& c, WalkedTable table, std::int64_t matches, std::uint64_t wanted) {
  constexpr double kRowOverEntry = 25;  // reading a match's row against stepping over an index entry
  auto statement = c.prepare("SELECT COALESCE(MAX(id), 0) FROM " + std::string(table.rows));
  if (!statement) return base::fail(statement.error());
  auto rows = statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
  if (!rows) return base::fail(rows.error());
  const double m = static_cast<double>(matches);
  return kRowOverEntry * m * m > static_cast<double>(wanted) * static_cast<double>(*rows);
}

Result<bool> any_hallucinated_speaker(Connection& c) {
  auto statement = c.prepare("SELECT EXISTS (SELECT 1 FROM speakers WHERE hallucination IS NOT 0)");
  if (!statement) return base::fail(statement.error());
  auto found = statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
  if (!found) return base::fail(found.error());
  return *found != 0;
}

}  // namespace glimmerbox::db::detail
