#pragma once
// GET /activity-summary?start_time=&end_time=[&app_name=]: what happened in a time window, in
// one small object: the applications on screen ranked by active minutes (gaps under five
// minutes between an application's frames), the latest texts seen and the transcribed
// segments per speaker. Log target "glimmerbox_engine::routes::activity_summary".
//
// The aggregation runs in three read statements on the database's read-only connections for
// callers' SQL, at the same time; a failing statement empties only its own section (logged)
// and the answer is still 200. Stateless.

#include <memory>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
struct ServerState;
class RouteRegistrar;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

// The window bound as the statements and the answer carry it: "2025-03-01T09:05:00Z", the
// fraction of a second dropped.
std::string activity_window_text(base::Timestamp t);

base::Task<server::HttpResponse> get_activity_summary(std::shared_ptr<server::ServerState> state,
                                                      server::HttpRequest& request);

[[nodiscard]] base::Result<void> register_activity_summary_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
