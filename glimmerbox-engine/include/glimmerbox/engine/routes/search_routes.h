#pragma once
// GET /search: the search over everything recorded, answered from the one-minute cache of
// the server state when the same query was answered lately.
//
// The body (search) takes a decoded query and the shared state and yields the answer record
// or a failure (408 when the two database queries together outlast the time limit, 500 when
// either fails), each failure with a JSON object holding `error`. The handler reads the query
// string and writes the answer. Any number of requests run at once; the cache is the only
// state they share. Log target "glimmerbox_engine::routes::search".

#include <chrono>
#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/api/search_types.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::routes {

// How long the page and count queries may take together.
inline constexpr std::chrono::seconds kSearchTimeLimit{30};

// The search body. `time_limit` is kSearchTimeLimit outside tests. With the data limits of a
// pipe run (`limits`, when they limit anything), the rows the run may not see are dropped
// before paging, so that the page is full and the total counts only what the run may see (it
// never tells how much was left out); such a search reads at most the newest
// kLimitedScanRows matches (pipe_limits.h), or offset + limit when that is more, and is not
// cached.
[[nodiscard]] base::Task<api::HandlerResult<api::SearchResponse>> search(
    std::shared_ptr<server::ServerState> state, api::SearchQuery query,
    std::chrono::nanoseconds time_limit = kSearchTimeLimit,
    std::shared_ptr<const server::PipePermissions> limits = nullptr);

// Handler of GET /search.
[[nodiscard]] base::Task<server::HttpResponse> search_handler(std::shared_ptr<server::ServerState> state,
                                                             server::HttpRequest& request);

// Handler of GET /search/keyword (keyword_search.h holds its body).
[[nodiscard]] base::Task<server::HttpResponse> keyword_search_handler(std::shared_ptr<server::ServerState> state,
                                                                     server::HttpRequest& request);

// Registers GET /search and GET /search/keyword.
[[nodiscard]] base::Result<void> register_search_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
