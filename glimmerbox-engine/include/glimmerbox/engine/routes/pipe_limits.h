#pragma once
// The data limits of a pipe run applied to the rows a data endpoint returns. A request that
// carries a registered pipe token has its run's permissions attached (the pipe-permission
// layer); the endpoints that return recorded data leave out every row outside the run's
// applications, windows, content types, time range and days (PipePermissions::allows_row and
// allows_stored_row). Requests without a pipe token are not touched. The items a request names
// (a frame, a tag's frame or audio chunk, a pipe) are read by one resolver each, which both the
// handler and the check run after routing use. Thread-safe.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/endpoint_queries.h"
#include "glimmerbox/db/tag_queries.h"
#include "glimmerbox/engine/api/search_types.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/pipe_route_access.h"

namespace glimmerbox::engine::server {
struct ServerState;
}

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

// ---- Items a request names, read once for both the limit check and the handler ----------------
//
// A route's handler reads the item it serves with these, and the limit check of a run whose
// data is limited reads it with the same function from the same decoded parameters, so "+5",
// "005" and "%35" name frame 5 for both or for neither.

// The frame of ":frame_id", or the handler's 400 plain-text refusal.
[[nodiscard]] std::expected<std::int64_t, server::HttpResponse> frame_id_param(const server::HttpRequest& request);

// The item of ":content_type" and ":id": a frame ("vision") or an audio chunk ("audio"); `kind`
// is none for any other content type (the handler answers it 400). Fails with the 400 of an id
// that is not a 64-bit integer.
struct TagTarget {
  std::optional<db::TagContentType> kind;
  std::int64_t id = 0;
};
[[nodiscard]] std::expected<TagTarget, server::HttpResponse> tag_target_param(const server::HttpRequest& request);

// The pipe of ":id", as the pipe manager names it.
[[nodiscard]] std::string pipe_id_param(const server::HttpRequest& request);

// Of `ids`, those the run may see, in their order (a repeated id kept each time). Frames that
// do not exist are kept: they have nothing to show and their handlers answer them as missing.
[[nodiscard]] base::Task<base::Result<std::vector<std::int64_t>>> frames_within_limits(
    const server::ServerState& state, const server::PipePermissions& limits, std::vector<std::int64_t> ids);

// Drops from `frames` (neighbours of a frame on the timeline) those outside the run's limits.
[[nodiscard]] base::Task<base::Result<void>> drop_neighbors_outside_limits(const server::ServerState& state,
                                                                          const server::PipePermissions& limits,
                                                                          std::vector<db::NeighborFrame>& frames);

// For a run whose data is limited: the 403 refusal naming the first of `ids` outside its
// limits (a plain text); none when every frame lies inside or the request has no limits.
[[nodiscard]] base::Task<std::optional<std::string>> frame_outside_limits(
    const server::ServerState& state, const std::shared_ptr<const server::PipePermissions>& limits,
    std::vector<std::int64_t> ids);

// The check of a pipe run's request on the route the router matched, (method, pattern), whose
// items are checked as `items` says: what the run's permissions refuse on that route, then
// the item it names. A refusal (400 for an id the handler would refuse too, 403 for what the
// permissions refuse, an item outside the run's limits, another pipe's settings or runs), or none when
// the handler may go on. Requests without a pipe token pass.
[[nodiscard]] base::Task<std::optional<server::HttpResponse>> pipe_route_refusal(
    std::shared_ptr<server::ServerState> state, const server::HttpRequest& request, std::string_view method,
    std::string_view pattern, server::PipeItems items);

}  // namespace glimmerbox::engine::routes
