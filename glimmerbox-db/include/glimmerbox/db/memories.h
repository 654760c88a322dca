#pragma once
// Reading memories: the filtered, paged list, its count and one memory by id. Each call runs
// one statement on a read_pool connection and writes nothing; any number may run at once from
// any task.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/search_types.h"

namespace glimmerbox::db {

class DatabaseManager;

// The filters shared by list_memories and count_memories; an absent filter does not filter.
// A given empty text still filters (an empty `source` matches only an empty source), except
// `query`, which is ignored when empty. Plain values.
struct MemoryFilters {
  std::optional<std::string> query;     // full-text match over content and tags
  std::optional<std::string> source;    // source equals it
  std::optional<std::string> tags;      // the tags text contains it literally (case-insensitive for ASCII)
  std::optional<double> min_importance;  // importance at least it; a NULL importance never passes
  // created_at at least / at most it, both inclusive, compared as text: give them in the stored
  // form "2025-01-31T12:00:00.000Z" (base::format_millis_z) so that they order correctly.
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
};

// The matching memories, most important first and newer first among equals, skipping `offset`
// and returning at most `limit`. A malformed full-text query fails with SQLite's error.
[[nodiscard]] base::Task<base::Result<std::vector<MemoryRecord>>> list_memories(DatabaseManager& db,
                                                                                MemoryFilters filters,
                                                                                std::uint32_t limit,
                                                                                std::uint32_t offset);

// The number of memories list_memories would return without limit and offset.
[[nodiscard]] base::Task<base::Result<std::int64_t>> count_memories(DatabaseManager& db, MemoryFilters filters);

// The memory `id`; none when no row has that id.
[[nodiscard]] base::Task<base::Result<std::optional<MemoryRecord>>> get_memory(DatabaseManager& db, std::int64_t id);

}  // namespace glimmerbox::db
