#pragma once
// The /connections routes: the integration catalogue with each integration's state and the
// WhatsApp entry, the saved credentials of one integration (connections.json with the secrets
// in the credential store), connection tests, and pairing, status and unlinking of the WhatsApp
// gateway:
//
//   GET    /connections                  {"data": [catalogue entries..., the WhatsApp entry]}
//   GET    /connections/:id              {"credentials": {non-secret members},
//                                         "secrets_set": [names of the secret members saved]}
//   PUT    /connections/:id              {"credentials": {...}}: replaces the entry, enabled
//   DELETE /connections/:id              removes the entry (and its secrets)
//   POST   /connections/:id/test         {"credentials": {...}}: tries them, saves nothing
//   POST   /connections/whatsapp/pair    starts the gateway; `bun_path` is read and ignored:
//                                        the installer is the application's own bun
//   GET    /connections/whatsapp/status  {"status": ...}
//   POST   /connections/whatsapp/disconnect
//
// Secrets are never answered: GET /connections/:id says which secret members are saved.
// Errors are {"error": message} (400, or 500 for a failed pairing); unreadable bodies get the
// JSON body reader's refusal. Every JSON object's keys are in ascending order.
//
// One lock serialises the loads and saves of connections.json; another the gateway's
// operations (a list takes the first, then the second). A connection test holds neither: it
// reads nothing saved and may take up to its time limit.

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

// Creates the connections state (the catalogue with the service addresses of the environment,
// the gateway of the data folder) into the server state and registers the routes.
[[nodiscard]] base::Result<void> register_connections_routes(server::RouteRegistrar& routes);

// At engine start: when a paired WhatsApp session is on disk, starts the gateway once; a
// failure is logged and nothing else is tried. Does nothing before register_connections_routes.
[[nodiscard]] base::Task<void> reconnect_whatsapp(server::ServerState& state);

}  // namespace glimmerbox::engine::routes
