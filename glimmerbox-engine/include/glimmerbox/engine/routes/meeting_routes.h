#pragma once
// The meetings routes (log target "glimmerbox_engine::routes::meetings"):
//
//   GET    /meetings               latest start first; start_time / end_time bound the start,
//                                  compared as stored text; limit (default 20, at most
//                                  kMaxMeetingPage) and offset
//   GET    /meetings/:id           one meeting; 404 "meeting not found: ..."
//   PUT    /meetings/:id           replaces the given fields; times must be in the stored form
//                                  "2025-01-31T09:00:00.000Z" (else 400), since every list and
//                                  merge compares them as text
//   DELETE /meetings/:id           {"deleted": 0 or 1}
//   POST   /meetings/bulk-delete   {"ids": [...]}, one transaction per id, stops at the first
//                                  failure
//   POST   /meetings/start         a manual meeting, held in the engine's manual slot
//   POST   /meetings/stop          ends the meeting the slot holds; 400 "no active manual
//                                  meeting" when it holds none
//   POST   /meetings/merge         {"ids": [...]} (at least two) into the smallest id, which must
//                                  exist (404 otherwise, nothing changed)
//
// Errors are {"error": text}. The slot's lock is held only to read or replace the id, never
// across database work; a stop empties it only when it still holds the meeting that stop ended,
// so a start that completes in between stays tracked. Stateless otherwise.

#include <cstdint>
#include <memory>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
struct ServerState;
class RouteRegistrar;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

inline constexpr std::uint32_t kMaxMeetingPage = 1000;

// Whether `text` is a time in the stored meeting form: UTC, milliseconds, a trailing Z, and a
// real calendar instant.
[[nodiscard]] bool is_stored_meeting_time(std::string_view text);

base::Task<server::HttpResponse> list_meetings_handler(std::shared_ptr<server::ServerState> state,
                                                       server::HttpRequest& request);
base::Task<server::HttpResponse> get_meeting_handler(std::shared_ptr<server::ServerState> state,
                                                     server::HttpRequest& request);
base::Task<server::HttpResponse> update_meeting_handler(std::shared_ptr<server::ServerState> state,
                                                        server::HttpRequest& request);
base::Task<server::HttpResponse> delete_meeting_handler(std::shared_ptr<server::ServerState> state,
                                                        server::HttpRequest& request);
base::Task<server::HttpResponse> bulk_delete_meetings_handler(std::shared_ptr<server::ServerState> state,
                                                              server::HttpRequest& request);
base::Task<server::HttpResponse> start_meeting_handler(std::shared_ptr<server::ServerState> state,
                                                       server::HttpRequest& request);
base::Task<server::HttpResponse> stop_meeting_handler(std::shared_ptr<server::ServerState> state,
                                                      server::HttpRequest& request);
base::Task<server::HttpResponse> merge_meetings_handler(std::shared_ptr<server::ServerState> state,
                                                        server::HttpRequest& request);

[[nodiscard]] base::Result<void> register_meeting_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
