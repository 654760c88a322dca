#pragma once
// The data endpoints: stored rows per machine, deleting one machine's rows, and deleting
// everything recorded in a time range. Log target "glimmerbox_engine::routes::data".
//
//   GET  /data/device-storage   [{"machine_id", "frames", "audio_chunks"}, ...];
//                               500 "failed to count device storage: <e>"
//   POST /data/delete-device    {"machine_id"}; rows only, media files stay; 400
//                               "machine_id is required" when it is blank; 500 "failed to
//                               delete device data: <e>"
//   POST /data/delete-range     {"start", "end"} (both included); 400 "start must be before
//                               end"; 500 "failed to delete time range: <e>"
// Both deletions answer the nine counters of api::DeleteDataResponse.
//
// The range delete removes its rows in one immediate transaction and only then, once it has
// committed, the local media files those rows leave unused: video chunk files, audio chunk
// files and snapshots. Each path is checked to lie inside the data folder first (a stored path
// is data, not a licence to delete anything on the machine); a path that may not be deleted,
// a file already gone or any other failure is logged as a warning ("failed to delete video
// file <path>: <reason>", "... audio file ...", "... snapshot file ...") and not counted.
//
// Both deletions take what they removed out of every cache of the engine
// (server/forget_deleted.h) before they answer.
//
// Stateless; any number of requests at once.

#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

[[nodiscard]] base::Task<server::HttpResponse> device_storage_handler(std::shared_ptr<server::ServerState> state,
                                                                      server::HttpRequest& request);
[[nodiscard]] base::Task<server::HttpResponse> delete_device_data_handler(std::shared_ptr<server::ServerState> state,
                                                                          server::HttpRequest& request);
[[nodiscard]] base::Task<server::HttpResponse> delete_range_handler(std::shared_ptr<server::ServerState> state,
                                                                    server::HttpRequest& request);

// Registers the three routes above, in route-table order.
[[nodiscard]] base::Result<void> register_data_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
