#pragma once
// The cloud archive's routes (plain routes, not in the API description):
//
//   POST /archive/init       {token, retention_days?}: the archive and its worker; 409 when it
//                            exists already (enabled or not)
//   POST /archive/configure  {enabled?, retention_days?}: switches the worker off and on, the
//                            retention from the next cycle; 400 before init
//   GET  /archive/status     the state and the rows still to archive
//   POST /archive/run        a cycle now; 400 before init or while disabled
//
// The archive seals with the account's sync keys, those engine sync unlocked (/sync/init): each
// cycle takes the manager engine sync holds then, and records "cloud sync is not set up" in
// last_error while there is none. The token is not used to make a key. Errors are
// {"error": ...}. Log target "glimmerbox_engine::archive".

#include "glimmerbox/base/error.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
}

namespace glimmerbox::engine::archive {

[[nodiscard]] base::Result<void> register_archive_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::archive
