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
// that every query connection, or the memory all answers may hold, is taken, or that the engine
// is stopping (503: the same text may pass a moment later, or on the next start). Errors of
// the database itself stay 500.
unsigned status_of(const base::Error& error) {
  if (!error.message.starts_with("raw SQL ")) return 500;
  switch (error.code) {
    case base::ErrorCode::kInvalidInput: return 400;
    case base::ErrorCode::kPermissionDenied: return 403;
    case base::ErrorCode::kTimeout: return 408;
    case base::ErrorCode::kBusy:
    case base::ErrorCode::kUnavailable: return 503;
    default: return 500;
  }
}

// The answer's pieces as the transport writes them; they hold their share of the answers'
// memory until the answer has been sent.
class AnswerPieces final : public server::BodyPieces {
 public:
  explicit AnswerPieces(db::RawSqlAnswer answer) : answer_(std::move(answer)) {}
  std::size_t count() const override { return answer_.piece_count(); }
  std::string_view piece(std::size_t index) const override { return answer_.piece(index); }
  std::size_t size() const override { return answer_.size(); }
  void sent(std::size_t index) override { answer_.release_piece(index); }

 private:
  db::RawSqlAnswer answer_;
};

HttpResponse rows_answer(db::RawSqlAnswer answer) {
  // An answer of one piece is copied into the body like any other; a larger one is sent from
  // its pieces.
  if (answer.piece_count() <= 1) return server::final_json_answer(200, answer.text());
  HttpResponse response = HttpResponse::json(200, {});
  response.body_pieces = std::make_shared<AnswerPieces>(std::move(answer));
  return response;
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

  // The caller's text runs exactly as received (comments and line breaks included). Its rows
  // are written as JSON text while they are read, times already in the form the request asks.
  db::RawSqlAnswerOptions options;
  if (!server::wants_utc(request.query)) options.rewrite_text = server::localize_timestamp;
  auto running = state->db->raw_sql->answer(std::move(body->query), std::move(options));
  base::Result<db::RawSqlAnswer> rows = co_await std::move(running);
  if (!rows) {
    raw_sql_routes_log()->error("Failed to execute raw SQL query: {}", rows.error().message);
    co_return api::error_answer(status_of(rows.error()), rows.error().message);
  }
  co_return rows_answer(std::move(*rows));
}

base::Result<void> register_raw_sql_routes(server::RouteRegistrar& routes) {
  return routes.add("POST", "/raw_sql", execute_raw_sql);
}

}  // namespace glimmerbox::engine::routes
