// GET /frames/:frame_id/metadata (a frame's capture time) and GET /frames/next-valid (the
// nearest frame whose media file is still here), which let a viewer move along the timeline.

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/endpoint_queries.h"
#include "glimmerbox/engine/api/documented_answers.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/routes/frame_image_answer.h"
#include "glimmerbox/engine/routes/frame_routes.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/routes/route_inputs.h"
#include "glimmerbox/engine/server/server_state.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {

namespace {

using server::HttpResponse;
using server::ServerState;

auto frame_navigation_routes_log() { return base::logger(kFramesLogTarget); }

// Whether the file of a candidate is present: a local path inside the data folder whose
// metadata can be read (links followed). cloud:// paths, empty paths and paths outside the data
// folder count as missing.
bool media_present(const std::filesystem::path& data_dir, const std::string& path) {
  auto resolved = media::LocalMediaPath::resolve(data_dir, path);
  if (!resolved) return false;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(resolved->path(), ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

base::Task<HttpResponse> get_frame_metadata(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto frame_id = frame_id_param(request);
  if (!frame_id) co_return std::move(frame_id.error());
  if (!state->db) co_return no_database_answer();
  auto timestamp = co_await db::get_frame_timestamp(*state->db, *frame_id);
  if (!timestamp) {
    frame_navigation_routes_log()->error("Failed to get frame metadata for {}: {}", *frame_id, timestamp.error().message);
    co_return api::json_error_answer(
        500, {{"error", "Database error: " + timestamp.error().message}, {"frame_id", *frame_id}});
  }
  if (!*timestamp) co_return api::json_error_answer(404, {{"error", "Frame not found"}, {"frame_id", *frame_id}});
  co_return api::json_answer(api::FrameMetadataResponse{*frame_id, api::format_api_time(**timestamp)});
}

base::Task<HttpResponse> get_next_valid_frame(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto query = read_query_request<api::NextValidFrameQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();
  const db::NeighborDirection direction = db::neighbor_direction_from_text(query->direction);
  auto candidates = co_await db::get_neighbor_frames(*state->db, query->frame_id, direction, query->limit);
  if (!candidates) {
    frame_navigation_routes_log()->error("Failed to get frames near {}: {}", query->frame_id, candidates.error().message);
    co_return api::json_error_answer(
        500, {{"error", "Database error: " + candidates.error().message}, {"frame_id", query->frame_id}});
  }
  // A limited run moves only along its own frames: the others are not candidates at all.
  if (request.pipe_permissions && request.pipe_permissions->limits_data()) {
    auto limiting = drop_neighbors_outside_limits(*state, *request.pipe_permissions, *candidates);
    if (auto kept = co_await std::move(limiting); !kept) {
      co_return api::json_error_answer(
          500, {{"error", "Database error: " + kept.error().message}, {"frame_id", query->frame_id}});
    }
  }
  // The checks stop at the first present file; they read metadata only, on the blocking pool.
  const std::vector<db::NeighborFrame>& frames = *candidates;
  const std::filesystem::path& data_dir = state->data_dir;
  auto checking = base::spawn_blocking([&data_dir, &frames] {
    std::size_t i = 0;
    while (i < frames.size() && !media_present(data_dir, frames[i].file_path)) ++i;
    return i;
  });
  const std::size_t first_present = co_await std::move(checking);
  if (first_present == frames.size()) {
    co_return api::json_error_answer(
        404, {{"checked_count", frames.size()}, {"error", "No valid frames found"}, {"frame_id", query->frame_id}});
  }
  const db::NeighborFrame& found = frames[first_present];
  co_return api::json_answer(api::NextValidFrameResponse{found.id, api::format_api_time(found.timestamp),
                                                         static_cast<std::int32_t>(first_present)});
}

}  // namespace glimmerbox::engine::routes
