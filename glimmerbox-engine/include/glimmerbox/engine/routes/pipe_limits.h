#pragma once
// The data limits of a pipe run applied to the rows a data endpoint returns. A request that
// carries a registered pipe token has its run's permissions attached (the pipe-permission
// layer); the endpoints that return recorded data leave out every row outside the run's
// applications, windows, content types, time range and days (PipePermissions::allows_row and
// allows_stored_row). Requests without a pipe token are not touched. Pure functions;
// thread-safe.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "glimmerbox/engine/api/search_types.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::routes {

// A listing for a run whose data is limited reads the newest matching rows from the first on,
// drops those outside the limits and pages what is left, so that the page is full and its total
// counts only rows the run may see: a total counted in SQL would tell the run how many rows it
// was not shown. The read stops at kLimitedScanRows rows, or at offset + limit when that is
// more, but never past kLimitedScanMaxRows; the total then counts within those rows.
inline constexpr std::uint32_t kLimitedScanRows = 5'000;
inline constexpr std::uint32_t kLimitedScanMaxRows = 50'000;

// How many rows such a listing reads for a page of `limit` rows from `offset`.
[[nodiscard]] inline std::uint32_t limited_scan_rows(std::uint32_t limit, std::uint32_t offset) {
  const std::uint64_t wanted = std::uint64_t{limit} + offset;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wanted, kLimitedScanRows, kLimitedScanMaxRows));
}

// The page of `rows` (already filtered) from `offset`, at most `limit` long.
template <class T>
[[nodiscard]] std::vector<T> page_of(std::vector<T> rows, std::uint32_t limit, std::uint32_t offset) {
  if (offset >= rows.size()) return {};
  const std::size_t end = std::min<std::size_t>(rows.size(), std::size_t{offset} + limit);
  return std::vector<T>(std::make_move_iterator(rows.begin() + offset), std::make_move_iterator(rows.begin() + end));
}

// Whether the run may see `item`: its application, window, content type ("ocr", "audio",
// "accessibility", "input", "memory") and time. Audio has no application or window, so a run
// limited to applications or windows sees none.
[[nodiscard]] bool pipe_may_see(const server::PipePermissions& limits, const api::ContentItem& item);

}  // namespace glimmerbox::engine::routes
