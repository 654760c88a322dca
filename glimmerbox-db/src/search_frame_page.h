#pragma once
// The range of frame ids that holds a page of full-text matches, newest first.
//
// A frame search orders its matches by time, but the full-text index hands them out by id, and
// sorting every match by time costs one read of a large frame row per match: seconds for a
// common word. Frames are written in time order, so ids nearly always follow time; the range
// is found by walking the matches from the highest id down (stopping after the wanted number)
// and then checked against the time index, which tells exactly which ids the time window of the
// page can hold. When the check fails (ids out of time order, e.g. frames imported later), the
// range widens to what the time index proves sufficient. Either way the page statement, run
// over the range with its own ORDER BY, returns exactly what it would over all matches.
//
// Used by the frame searches only. Pure functions of the connection's current read
// transaction: run them and the page statement inside one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/search.h"

namespace glimmerbox::db {

namespace detail {

// The matches a frame page is taken from, as the page statement selects them.
struct FrameWalk {
  // Joins after "frames_fts CROSS JOIN frames ON frames.id = frames_fts.rowid" that the
  // conditions read; each must give at most one row per frame.
  std::string joins;
  // Conditions after the full-text match, each starting with "AND ", over `frames` and the
  // joins; their parameters are numbered as in `values`.
  std::string conditions;
  // The statement's values from ?1; ?1 is the full-text expression. The walk binds its own
  // values after these: the id range at ?N+1 and ?N+2 and the number of matches at ?N+3.
  std::vector<SqlValue> values;
  // The time range the conditions apply, if any (used to bound and check the id range).
  std::optional<base::Timestamp> start_time;
  std::optional<base::Timestamp> end_time;
  std::uint64_t wanted = 0;  // matches the page needs: its limit plus its offset
};

// Ids `low` to `high`, inclusive; empty when low > high.
struct FrameIdRange {
  std::int64_t low = 0;
  std::int64_t high = 0;
};

// The text of the id-range condition for a statement with `value_count` values: "AND
// frames_fts.rowid BETWEEN ?N+1 AND ?N+2 ".
std::string frame_id_range_condition(std::size_t value_count);

// The lowest and highest id of the frames whose time lies within [from, to] (a NULL bound is
// open); nothing when no frame does. Read from the time index alone.
[[nodiscard]] base::Result<std::optional<FrameIdRange>> ids_in_window(Connection& c, const SqlValue& from,
                                                                      const SqlValue& to);

// An id range that holds every match of `walk` that a page of its `wanted` newest matches can
// contain (equal times included). A failing statement fails with its error.
[[nodiscard]] base::Result<FrameIdRange> frame_page_range(Connection& c, const FrameWalk& walk);

// Runs `job(c)` (returning a Result) inside one read transaction, so that the range and the
// page statement see the same rows; the transaction ends however the job ends.
template <class Job>
auto in_read_transaction(Connection& c, Job&& job) -> decltype(job(c)) {
  auto begun = c.execute("BEGIN");
  if (!begun) return base::fail(begun.error());
  auto result = job(c);
  auto ended = c.execute(result ? "COMMIT" : "ROLLBACK");
  if (result && !ended) return base::fail(ended.error());
  return result;
}

}  // namespace detail
}  // namespace glimmerbox::db
