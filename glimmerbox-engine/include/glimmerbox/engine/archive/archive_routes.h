#pragma once
// The cloud archive's routes (plain routes, not in the API description):
//
//   POST /archive/init       {token, retention_days?, password?}: the archive and its worker;
//                            409 when it exists already (enabled or not); 500 "failed to
//                            create sync manager: <e>" or "failed to initialize encryption:
//                            <e>" when it has no way to upload, and then nothing is kept
//   POST /archive/configure  {enabled?, retention_days?}: switches the worker off and on, the
//                            retention from the next cycle; 400 before init
//   GET  /archive/status     the state and the rows still to archive
//   POST /archive/run        a cycle now; 400 before init or while disabled
//
// The archive seals with the account's sync keys. At init it takes the manager engine sync
// runs (/sync/init), logging "archive: reusing sync manager (already initialized)"; without
// one it builds its own from the token and unlocks the keys with the sync password of the
// request. No key is ever made from the token: the service knows the token, so such a key
// would not keep the data from it. Errors are {"error": ...}. Log target
// "glimmerbox_engine::archive".

#include "glimmerbox/base/error.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
}

namespace glimmerbox::engine::archive {

[[nodiscard]] base::Result<void> register_archive_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::archive
