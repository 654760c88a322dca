#pragma once
// The engine's cloud sync routes, all writes except the status:
//
//   POST /sync/init        {token, password, machine_id?, sync_interval_secs?}: the manager, the
//                          keys, the upload service and its two loops; 409 when set up already
//   GET  /sync/status      {enabled, is_syncing, last_sync, last_error, machine_id, last_download_at}
//   POST /sync/trigger     an upload cycle now; 400 before /sync/init
//   POST /sync/lock        stops the service and the download loop, wipes the keys
//   POST /sync/download    {hours?}: other devices' chunks of the last hours imported now
//   POST /sync/pipes/pull  the cloud's pipe definitions merged into the pipes folder, then pushed
//   POST /sync/pipes/push  the merged manifest uploaded; the pipes folder untouched
//
// Errors are {"error": ...}: 400 "sync not initialized", 409 "sync already initialized", 500
// with the sync client's message. The password comes in the body only; it is used for the key
// derivation and never kept, logged or answered. Log target "glimmerbox_engine::sync_api".

#include "glimmerbox/base/error.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
}

namespace glimmerbox::engine::sync {

[[nodiscard]] base::Result<void> register_sync_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::sync
