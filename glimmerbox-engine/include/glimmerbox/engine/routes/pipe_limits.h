#pragma once
// The data limits of a pipe run applied to the rows a data endpoint returns. A request that
// carries a registered pipe token has its run's permissions attached (the pipe-permission
// layer); the endpoints that return recorded data drop every row outside the run's
// applications, windows, content types, time range and days before answering. Requests without
// a pipe token are not touched. Pure functions; thread-safe.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/engine/api/search_types.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::routes {

// Whether the run may see `item`: its application, window, content type ("ocr", "audio",
// "accessibility", "input", "memory") and time. Audio has no application or window, so a run
// limited to applications or windows sees none.
[[nodiscard]] bool pipe_may_see(const server::PipePermissions& limits, const api::ContentItem& item);

// Drops the items the request's run may not see (nothing without a pipe token).
void drop_outside_pipe_limits(const server::HttpRequest& request, std::vector<api::ContentItem>& items);

// The same for a JSON array of frame rows, each with "app_name", "window_name" and an RFC 3339
// "timestamp" (of its own, or of its "representative" when it is a group); content type "ocr".
void drop_outside_pipe_limits(const server::HttpRequest& request, nlohmann::ordered_json& rows);

}  // namespace glimmerbox::engine::routes
