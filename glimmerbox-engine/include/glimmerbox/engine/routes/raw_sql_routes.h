#pragma once
// POST /raw_sql: a caller's own SQL read against the recording database, rows answered as a
// JSON array of objects.
//
// The text comes from outside (tools, pipes, the web page), so it never runs on a connection
// that can write: it goes to the database's raw-SQL reader (db/raw_sql.h: read-only
// connection, reads-only authorizer, one read-only statement, row and byte caps, a time
// limit). Before that the SELECT guard refuses a SELECT without LIMIT or with a LIMIT above
// 10000. Answers:
//   200  the rows;
//   400  {"error": ...} the SELECT guard's refusal, or a text of several statements or a
//        result past the reader's caps;
//   403  {"error": ...} a statement that would write, attach, set a pragma or load code, or a
//        pipe run without raw SQL permission;
//   408  {"error": ...} the query ran past its time limit and was interrupted;
//   500  {"error": <the database's text>} any other database error.
// Every failure after the guard is logged at error level (target
// "glimmerbox_engine::routes::content") as "Failed to execute raw SQL query: <error>".
//
// Stateless; any number of requests at once (the reader bounds how many statements run).

#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

[[nodiscard]] base::Task<server::HttpResponse> execute_raw_sql(std::shared_ptr<server::ServerState> state,
                                                               server::HttpRequest& request);

// Registers POST /raw_sql.
[[nodiscard]] base::Result<void> register_raw_sql_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
