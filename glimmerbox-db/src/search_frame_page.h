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
// The same holds for transcriptions, which are also written in time order and have a time index
// of their own: the walk takes the table it walks (frames, or transcriptions for the audio
// search) with its full-text index.
//
// Used by the searches only. Pure functions of the connection's current read transaction: run
// them and the page statement inside one.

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

// A table of rows with an "id" and a "timestamp" column (indexed), the full-text index of its
// rows keyed by their ids, and the listing of its rows written out of time order (id and time,
// the time indexed; kept by the table's triggers: every row not listed has a text time no lower
// than that of any row with a lower id).
struct WalkedTable {
  std::string_view rows;
  std::string_view fts;
  std::string_view out_of_order;
};
inline constexpr WalkedTable kFrameRows{"frames", "frames_fts", "frames_out_of_time_order"};
inline constexpr WalkedTable kTranscriptionRows{"audio_transcriptions", "audio_transcriptions_fts",
                                                "audio_transcriptions_out_of_time_order"};

// The matches a page is taken from, as the page statement selects them.
struct FrameWalk {
  WalkedTable table = kFrameRows;
  // Joins after "<fts> CROSS JOIN <rows> ON <rows>.id = <fts>.rowid" that the conditions read;
  // each must give at most one row per row of the table.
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
// <fts>.rowid BETWEEN ?N+1 AND ?N+2 ".
std::string frame_id_range_condition(std::size_t value_count, WalkedTable table = kFrameRows);

// "AND timestamp >= ?N AND timestamp <= ?M " for the bounds of [from, to] that are not NULL,
// each bound appended to `values` and numbered by its place there.
std::string window_conditions(const SqlValue& from, const SqlValue& to, std::vector<SqlValue>& values);

// The lowest and highest id of the rows whose time lies within [from, to] (a NULL bound is
// open); nothing when no row does. Read from the time index and the table's listing of rows
// written out of time order alone.
[[nodiscard]] base::Result<std::optional<FrameIdRange>> ids_in_window(Connection& c, const SqlValue& from,
                                                                      const SqlValue& to,
                                                                      WalkedTable table = kFrameRows);

// An id range that holds every match of `walk` that a page of its `wanted` newest matches can
// contain (equal times included). A failing statement fails with its error.
[[nodiscard]] base::Result<FrameIdRange> frame_page_range(Connection& c, const FrameWalk& walk);

// How many transcriptions match `query`, counted from the full-text index alone up to one more
// than kAudioCandidates: with no more than the cap, every match is a candidate of the audio
// search.
[[nodiscard]] base::Result<std::int64_t> audio_match_count(Connection& c, const std::string& query);

// Whether a page of `wanted` rows is found more cheaply by a walk (frame_page_range) than by
// sorting all `matches` by time, in a table of about `rows` rows. A walk reads the page's rows
// and checks the time window they span, which holds about wanted * rows / matches entries of
// the time index; a sort reads every match's row, some 25 times an index entry's cost. So a
// word rare enough is sorted (its window would span much of the table), a common one walked.
[[nodiscard]] base::Result<bool> walk_is_cheaper(Connection& c, WalkedTable table, std::int64_t matches,
                                                 std::uint64_t wanted);

// Whether some speaker's rows are left out of the audio search: a speaker whose hallucination
// mark is anything but 0 (NULL included, which "hallucination = 0" does not pass).
[[nodiscard]] base::Result<bool> any_hallucinated_speaker(Connection& c);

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
