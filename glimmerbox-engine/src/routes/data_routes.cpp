#include "glimmerbox/engine/routes/data_routes.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {
namespace {

using server::HttpRequest;
using server::HttpResponse;
using server::ServerState;

auto data_routes_log() { return base::logger("glimmerbox_engine::routes::data"); }

// Removes every file of `paths`, logging each failure as "failed to delete <kind> file <path>:
// <reason>"; returns how many were removed. Blocking.
std::uint64_t remove_media_files(const std::filesystem::path& data_dir, const std::vector<std::string>& paths,
                                 std::string_view kind) {
  std::uint64_t removed = 0;
  for (const std::string& path : paths) {
    if (auto r = media::remove_media_file(data_dir, path); !r) {
      data_routes_log()->warn("failed to delete {} file {}: {}", kind, path, r.error().message);
    } else {
      ++removed;
    }
  }
  return removed;
}

// The row counters of either deletion's result; the file counters stay 0 and
// accessibility_deleted is 0 as no table holds that data any more.
template <class Deleted>
api::DeleteDataResponse row_counts(const Deleted& deleted) {
  api::DeleteDataResponse answer;
  answer.frames_deleted = deleted.frames_deleted;
  answer.ocr_deleted = deleted.ocr_deleted;
  answer.audio_transcriptions_deleted = deleted.audio_transcriptions_deleted;
  answer.audio_chunks_deleted = deleted.audio_chunks_deleted;
  answer.video_chunks_deleted = deleted.video_chunks_deleted;
  answer.ui_events_deleted = deleted.ui_events_deleted;
  return answer;
}

}  // namespace

base::Task<HttpResponse> device_storage_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  if (!state->db) co_return no_database_answer();
  auto counting = db::get_device_storage(*state->db);
  auto entries = co_await std::move(counting);
  if (!entries) co_return api::error_answer(500, "failed to count device storage: " + entries.error().message);
  co_return api::json_answer(*entries);
}

base::Task<HttpResponse> delete_device_data_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::DeleteDeviceDataRequest>(request);
  if (!body) co_return std::move(body.error());
  if (db::trim_white_space(body->machine_id).empty()) co_return api::error_answer(400, "machine_id is required");
  if (!state->db) co_return no_database_answer();
  // The id as received, untrimmed: rows of exactly that id are deleted.
  data_routes_log()->info("deleting local data for machine_id: {}", body->machine_id);
  auto deleting = db::delete_by_machine_id(*state->db, body->machine_id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return api::error_answer(500, "failed to delete device data: " + deleted.error().message);
  data_routes_log()->info("deleted device data for {}: frames={}, ocr={}, audio={}", body->machine_id, deleted->frames_deleted,
              deleted->ocr_deleted, deleted->audio_transcriptions_deleted);
  co_return api::json_answer(row_counts(*deleted));
}

base::Task<HttpResponse> delete_range_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::DeleteTimeRangeRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!(body->start < body->end)) co_return api::error_answer(400, "start must be before end");
  if (!state->db) co_return no_database_answer();
  auto deleting = db::delete_time_range(*state->db, body->start, body->end);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return api::error_answer(500, "failed to delete time range: " + deleted.error().message);

  api::DeleteDataResponse answer = row_counts(*deleted);
  // The rows are gone (committed), and the caches forgot them before the delete returned
  // (the database's deletion feed). Now their files. Snapshots count in no counter.
  co_await base::spawn_blocking([&] {
    answer.video_files_deleted = remove_media_files(state->data_dir, deleted->video_files, "video");
    answer.audio_files_deleted = remove_media_files(state->data_dir, deleted->audio_files, "audio");
    remove_media_files(state->data_dir, deleted->snapshot_files, "snapshot");
  });
  co_return api::json_answer(answer);
}

base::Result<void> register_data_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("POST", "/data/delete-range", delete_range_handler); !r) return r;
  if (auto r = routes.add("POST", "/data/delete-device", delete_device_data_handler); !r) return r;
  return routes.add("GET", "/data/device-storage", device_storage_handler);
}

}  // namespace glimmerbox::engine::routes
