// GET /frames/:frame_id: the image of one frame, from its snapshot file, from the frame path
// cache, or cut out of its video chunk, with a neighbouring frame served in its place when the
// extraction fails, all within 5 seconds.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/db/endpoint_queries.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/media/frame_cuts.h"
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
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::uint32_t kNeighboursPerDirection = 3;
// A video chunk smaller than this holds no frame worth trying.
constexpr std::uintmax_t kMinVideoFileBytes = 1024;

auto frame_image_routes_log() { return base::logger(kFramesLogTarget); }

std::string elapsed_since(SteadyTime start) { return format_elapsed(std::chrono::steady_clock::now() - start); }

HttpResponse sorted_error(unsigned status, nlohmann::ordered_json body) {
  return api::json_error_answer(status, api::sort_json_keys(body));
}

bool is_cloud_path(std::string_view path) { return path.starts_with(media::kCloudPathPrefix); }

// A path of a database row checked against the data folder (blocking: it reads the file system).
base::Task<base::Result<media::LocalMediaPath>> resolve_media(std::shared_ptr<ServerState> state, std::string path) {
  auto resolving =
      base::spawn_blocking([&state, &path] { return media::LocalMediaPath::resolve(state->data_dir, path); });
  co_return co_await std::move(resolving);
}

// A neighbour's file, checked and measured; nothing when it is not a local file inside the data
// folder or its metadata cannot be read.
struct CandidateFile {
  media::LocalMediaPath path;
  std::uintmax_t size = 0;
};

base::Task<std::optional<CandidateFile>> candidate_file(std::shared_ptr<ServerState> state, std::string path) {
  auto checking = base::spawn_blocking([&state, &path]() -> std::optional<CandidateFile> {
    auto resolved = media::LocalMediaPath::resolve(state->data_dir, path);
    if (!resolved) return std::nullopt;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(resolved->path(), ec);
    if (ec) return std::nullopt;
    return CandidateFile{std::move(*resolved), size};
  });
  co_return co_await std::move(checking);
}

// Step 1: a fresh cached path that still serves. Nothing when the cache has no usable entry.
base::Task<std::optional<HttpResponse>> serve_from_cache(std::shared_ptr<ServerState> state, std::int64_t frame_id,
                                                         SteadyTime start) {
  FramePathCache::Lookup lookup = state->frame_path_cache->try_lookup(frame_id);
  if (lookup.outcome == FramePathCache::LookupOutcome::kBusy) {
    frame_image_routes_log()->debug("Cache lock contention for frame_id: {}", frame_id);
  }
  if (lookup.outcome != FramePathCache::LookupOutcome::kHit) co_return std::nullopt;
  HttpResponse answer = co_await jpeg_response(std::move(*lookup.path));
  if (answer.status == 200) {
    frame_image_routes_log()->debug("Cache hit for frame_id: {}. Retrieved in {}", frame_id, elapsed_since(start));
    co_return answer;
  }
  frame_image_routes_log()->debug("Cache stale for frame_id: {} (file gone), evicting", frame_id);
  state->frame_path_cache->try_remove(frame_id);
  co_return std::nullopt;
}

// Step 3: the details the database still has of a frame whose media is on another device.
base::Task<HttpResponse> remote_frame_answer(std::shared_ptr<ServerState> state, std::int64_t frame_id) {
  auto ocr = co_await db::get_frame_ocr_text_json(*state->db, frame_id);
  auto timestamp = co_await db::get_frame_timestamp(*state->db, frame_id);
  auto accessibility = co_await db::get_frame_accessibility(*state->db, frame_id);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["accessibility_text"] = nullptr;
  if (accessibility && accessibility->text) body["accessibility_text"] = *accessibility->text;
  body["error"] = "Frame is on a remote device";
  body["error_type"] = "remote_device";
  body["frame_id"] = frame_id;
  body["ocr_text"] = nullptr;
  if (ocr && *ocr) body["ocr_text"] = **ocr;
  body["timestamp"] = nullptr;
  if (timestamp && *timestamp) body["timestamp"] = api::format_api_time(**timestamp);
  co_return sorted_error(404, std::move(body));
}

// Step 6: up to three older, then three newer frames; the first that yields an image answers.
// A run whose data is limited is shown only a neighbour inside its limits.
base::Task<std::optional<HttpResponse>> serve_nearest_frame(std::shared_ptr<ServerState> state, std::int64_t frame_id,
                                                            bool redact_pii,
                                                            std::shared_ptr<const server::PipePermissions> limits,
                                                            std::uint64_t path_cache_generation) {
  for (const db::NeighborDirection direction : {db::NeighborDirection::kBackward, db::NeighborDirection::kForward}) {
    const char* word = direction == db::NeighborDirection::kBackward ? "backward" : "forward";
    auto candidates = co_await db::get_neighbor_frames(*state->db, frame_id, direction, kNeighboursPerDirection);
    if (!candidates) continue;
    if (limits && limits->limits_data()) {
      auto limiting = drop_neighbors_outside_limits(*state, *limits, *candidates);
      if (!co_await std::move(limiting)) continue;
    }
    for (db::NeighborFrame& candidate : *candidates) {
      std::optional<CandidateFile> file = co_await candidate_file(state, candidate.file_path);
      if (!file) continue;
      if (candidate.is_snapshot) {
        HttpResponse answer;
        if (redact_pii) {
          answer = co_await frame_image_pii_redacted(file->path, candidate.id, state);
        } else {
          answer = co_await jpeg_response(file->path);
        }
        if (answer.status != 200) continue;
        frame_image_routes_log()->debug("Frame {} unavailable, serving nearest snapshot {} ({})", frame_id, candidate.id, word);
        co_return answer;
      }
      if (file->size < kMinVideoFileBytes) continue;
      auto extracted =
          co_await extract_frame_from_video(state, file->path, candidate.id, candidate.offset_index, redact_pii,
                                            path_cache_generation);
      if (!extracted) continue;
      frame_image_routes_log()->debug("Frame {} unavailable, serving nearest frame {} ({})", frame_id, candidate.id, word);
      co_return std::move(*extracted);
    }
  }
  co_return std::nullopt;
}

// Steps 1 to 6, run under the time limit of get_frame_data.
base::Task<HttpResponse> frame_data_work(std::shared_ptr<ServerState> state, std::int64_t frame_id, bool redact_pii,
                                         SteadyTime start, std::shared_ptr<const server::PipePermissions> limits) {
  if (!redact_pii && state->frame_path_cache) {
    std::optional<HttpResponse> cached = co_await serve_from_cache(state, frame_id, start);
    if (cached) {
      read_ahead_of(state, frame_id);
      co_return std::move(*cached);
    }
  }
  // Read before the frame's row: a delete between the two keeps what this request finds out
  // of the cache.
  const std::uint64_t generation = state->frame_path_cache ? state->frame_path_cache->generation() : 0;

  auto location = co_await db::get_frame_location(*state->db, frame_id);
  if (!location) {
    co_return sorted_error(500, {{"error", "Database error: " + location.error().message}, {"frame_id", frame_id}});
  }
  if (!*location) co_return sorted_error(404, {{"error", "Frame not found"}, {"frame_id", frame_id}});
  const db::FrameLocation where = std::move(**location);

  if (is_cloud_path(where.file_path)) co_return co_await remote_frame_answer(state, frame_id);

  auto resolved = co_await resolve_media(state, where.file_path);
  if (where.is_snapshot) {
    // A path outside the data folder is never opened: it answers as a file that cannot be.
    if (!resolved) co_return api::error_answer(500, "Failed to open file: " + resolved.error().message);
    if (redact_pii) co_return co_await frame_image_pii_redacted(std::move(*resolved), frame_id, state);
    if (state->frame_path_cache) state->frame_path_cache->try_insert(frame_id, *resolved, generation);
    frame_image_routes_log()->debug("Snapshot frame {} served in {}", frame_id, elapsed_since(start));
    co_return co_await jpeg_response(std::move(*resolved));
  }

  base::Error extraction_error;
  if (resolved) {
    base::Result<HttpResponse> extracted = base::fail(base::ErrorCode::kInternal, "not cut");
    if (redact_pii) {
      extracted = co_await extract_frame_from_video(state, std::move(*resolved), frame_id, where.offset, true, generation,
                                                    where.chunk_fps);
    } else {
      extracted = co_await extract_frame_with_neighbours(state, std::move(*resolved), frame_id, where.offset, generation,
                                                         where.chunk_fps);
    }
    if (extracted) {
      frame_image_routes_log()->debug("Frame {} extracted in {}", frame_id, elapsed_since(start));
      co_return std::move(*extracted);
    }
    extraction_error = std::move(extracted.error());
  } else {
    extraction_error = std::move(resolved.error());
  }
  // A stop has begun: no cut will run, for this frame or a neighbour.
  if (extraction_error.code == base::ErrorCode::kCancelled && !media::frame_cuts_open()) {
    co_return sorted_error(503, {{"error", std::string(media::kCutsStoppedText)}, {"frame_id", frame_id}});
  }
  frame_image_routes_log()->debug("Frame {} extraction failed ({}), trying nearest frame", frame_id, extraction_error.message);

  std::optional<HttpResponse> nearest =
      co_await serve_nearest_frame(state, frame_id, redact_pii, std::move(limits), generation);
  if (nearest) co_return std::move(*nearest);

  const std::string& text = extraction_error.message;
  if (text.find("VIDEO_CORRUPTED") != std::string::npos || text.find("VIDEO_NOT_FOUND") != std::string::npos) {
    co_return sorted_error(410, {{"details", text},
                                 {"error", "Frame unavailable - video file corrupted or missing"},
                                 {"error_type", "video_corrupted"},
                                 {"file_path", where.file_path},
                                 {"frame_id", frame_id}});
  }
  frame_image_routes_log()->error("Failed to extract frame {}: {}", frame_id, text);
  co_return sorted_error(
      500, {{"error", "Failed to extract frame: " + text}, {"file_path", where.file_path}, {"frame_id", frame_id}});
}

// Runs `work` as a task of `lane` (whose workers and blocking pool only frame images use) and
// waits for it at most `limit`; none when the limit passed, and the task is then cancelled.
base::Task<std::optional<HttpResponse>> on_frame_lane(base::Runtime& lane, base::Task<HttpResponse> work,
                                                      std::chrono::milliseconds limit) {
  auto slot = std::make_shared<std::optional<HttpResponse>>();
  base::TaskHandle task = lane.spawn(
      [](std::shared_ptr<std::optional<HttpResponse>> into, base::Task<HttpResponse> inner) -> base::Task<void> {
        *into = co_await std::move(inner);
      }(slot, std::move(work)),
      "frame image");
  auto joined = co_await base::with_timeout(limit, task.join());
  if (!joined) {
    task.cancel();
    co_return std::nullopt;
  }
  // A lane shut down under the task ends it without an answer.
  co_return std::move(*slot);
}

}  // namespace

base::Task<HttpResponse> get_frame_data(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto frame_id = frame_id_param(request);
  if (!frame_id) co_return std::move(frame_id.error());
  auto query = read_query_request<api::GetFrameQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();

  const SteadyTime start = std::chrono::steady_clock::now();
  auto work = frame_data_work(state, *frame_id, query->redact_pii, start, request.pipe_permissions);
  if (state->frame_lane) {
    auto on_lane = on_frame_lane(*state->frame_lane, std::move(work), state->frame_answer_limit);
    std::optional<HttpResponse> answer = co_await std::move(on_lane);
    if (answer) co_return std::move(*answer);
  } else {
    base::Result<HttpResponse> answer = co_await base::with_timeout(state->frame_answer_limit, std::move(work));
    if (answer) co_return std::move(*answer);
  }
  frame_image_routes_log()->error("Request timeout for frame_id: {}", *frame_id);
  co_return sorted_error(408, {{"error", "Request timed out"}, {"frame_id", *frame_id}});
}

}  // namespace glimmerbox::engine::routes
