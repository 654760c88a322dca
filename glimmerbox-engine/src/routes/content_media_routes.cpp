#include "glimmerbox/engine/routes/content_media_routes.h"

#include <string>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/documented_answers.h"
#include "glimmerbox/engine/api/query_records.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/media_validation.h"
#include "glimmerbox/engine/media/video_merge.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {
namespace {

using server::HttpRequest;
using server::HttpResponse;

auto content_media_routes_log() { return base::logger("glimmerbox_engine::routes::content"); }

HttpResponse status_answer(unsigned status, std::string text) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["status"] = std::move(text);
  return api::json_error_answer(status, body);
}

}  // namespace

base::Task<HttpResponse> merge_frames_handler(std::shared_ptr<server::ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::MergeVideosRequest>(request);
  if (!body) co_return std::move(body.error());
  auto merging = media::merge_videos(std::move(body->video_paths), state->data_dir, state->data_dir / "videos");
  base::Result<std::string> merged = co_await std::move(merging);
  if (!merged) {
    content_media_routes_log()->error("Failed to merge frames: {}", merged.error().message);
    // Paths outside the data folder, and a list with no valid video, are the caller's mistakes.
    const unsigned status = merged.error().code == base::ErrorCode::kPermissionDenied ? 403
                            : merged.error().code == base::ErrorCode::kInvalidInput  ? 400
                                                                                     : 500;
    co_return api::error_answer(status, merged.error().message);
  }
  co_return api::json_answer(api::MergeVideosResponse{std::move(*merged)});
}

base::Task<HttpResponse> validate_media_handler(std::shared_ptr<server::ServerState> state, HttpRequest& request) {
  auto params = read_query_request<api::ValidateMediaParams>(request);
  if (!params) co_return std::move(params.error());
  auto checked = co_await base::spawn_blocking(
      [&] { return media::LocalMediaPath::resolve(state->data_dir, params->file_path); });
  if (!checked) co_return status_answer(417, checked.error().message);
  auto validating = media::validate_media_file(std::move(*checked));
  if (auto valid = co_await std::move(validating); !valid) co_return status_answer(417, valid.error().message);
  co_return status_answer(200, "valid media file");
}

base::Result<void> register_content_media_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("POST", "/experimental/frames/merge", merge_frames_handler); !r) return r;
  return routes.add("GET", "/experimental/validate/media", validate_media_handler);
}

}  // namespace glimmerbox::engine::routes
