#include "glimmerbox/engine/routes/raw_sql_routes.h"

#include <string>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/raw_sql.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/api/tag_types.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/engine/server/local_time.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {
namespace {

using server::HttpRequest;
using server::HttpResponse;

auto raw_sql_routes_log() { return base::logger("glimmerbox_engine::routes::content"); }

// The status of a reader failure. The reader's own refusals (their texts begin "raw SQL ")
// concern what the text asks for: too much (rows, bytes, a value, memory, text) or more than
// one statement (400), a change of any kind (403), a run past the time limit (408); or say
// that every query connection is taken (503: the same text may pass a moment later). Errors
// of the database itself stay 500.
unsigned status_of(const base::Error& error) {
  if (!error.message.starts_with("raw SQL ")) return 500;
  switch (error.code) {
    case base::ErrorCode::kInvalidInput: return 400;
    case base::ErrorCode::kPermissionDenied: return 403;
    case base::ErrorCode::kTimeout: return 408;
    case base::ErrorCode::kBusy: return 503;
    default: return 500;
  }
}

}  // namespace

base::Task<HttpResponse> execute_raw_sql(std::shared_ptr<server::ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::RawSqlQuery>(request);
  if (!body) co_return std::move(body.error());
  // The permission layer refuses such pipes already; the handler that returns the data checks
  // again so that a route added in front of the layer cannot widen a pipe's access. A pipe
  // whose data is limited gets no raw SQL at all: a SELECT could read around every limit.
  if (request.pipe_permissions && !request.pipe_permissions->raw_sql_allowed()) {
    co_return api::error_answer(403, "raw SQL access is not permitted for this pipe");
  }
  if (auto guard = db::check_raw_sql_limit(body->query); !guard) {
    co_return api::error_answer(400, guard.error().message);
  }
  if (!state->db || !state->db->raw_sql) co_return no_database_answer();

  // The caller's text runs exactly as received (comments and line breaks included).
  auto running = state->db->raw_sql->execute(std::move(body->query));
  base::Result<nlohmann::json> rows = co_await std::move(running);
  if (!rows) {
    raw_sql_routes_log()->error("Failed to execute raw SQL query: {}", rows.error().message);
    co_return api::error_answer(status_of(rows.error()), rows.error().message);
  }
  co_return server::json_document_answer(200, std::move(*rows));
}

base::Result<void> register_raw_sql_routes(server::RouteRegistrar& routes) {
  return routes.add("POST", "/raw_sql", execute_raw_sql);
}

}  // namespace glimmerbox::engine::routes
