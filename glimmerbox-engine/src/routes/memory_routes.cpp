#include "glimmerbox/engine/routes/memory_routes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/db/meeting_rows.h"
#include "glimmerbox/db/memories.h"
#include "glimmerbox/engine/api/documented_answers.h"
#include "glimmerbox/engine/api/meeting_memory_types.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/api/search_types.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/routes/route_inputs.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {

namespace {

using server::HttpResponse;
using server::ServerState;

// Whether a pipe run may see the memory: a memory has no application or window, and its time
// is when it was made.
bool memory_within_limits(const server::PipePermissions& limits, const db::MemoryRecord& memory) {
  return limits.allows_stored_row("", "", "memory", memory.created_at);
}

// The memory read back after a change (or for GET): 404 when it cannot be read, or when the
// pipe run asking may not see it.
base::Task<HttpResponse> memory_answer(db::DatabaseManager& database, std::int64_t id,
                                       std::shared_ptr<const server::PipePermissions> limits = nullptr) {
  auto reading = db::get_memory(database, id);
  auto memory = co_await std::move(reading);
  if (!memory) co_return api::error_answer(404, "memory not found: " + memory.error().message);
  if (!*memory) {
    co_return api::error_answer(404, "memory not found: no rows returned by a query that expected to return at "
                                     "least one row");
  }
  if (limits && limits->limits_data() && !memory_within_limits(*limits, **memory)) {
    co_return api::error_answer(404, "memory not found");
  }
  co_return api::json_answer(api::memory_response(**memory));
}

std::string tags_text(const std::vector<std::string>& tags) { return base::dump_json(base::write_json(tags)); }

std::optional<std::string> context_text(const std::optional<nlohmann::ordered_json>& context) {
  if (!context || context->is_null()) return std::nullopt;
  return base::dump_json(*context);
}

}  // namespace

base::Task<HttpResponse> create_memory_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto body = read_json_request<api::CreateMemoryRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  // A limited run may not tie its memory to a frame it may not see.
  if (body->frame_id) {
    auto checking = frame_outside_limits(*state, request.pipe_permissions, {*body->frame_id});
    if (auto refusal = co_await std::move(checking)) co_return HttpResponse::text(403, std::move(*refusal));
  }
  auto inserting = db::insert_memory(*state->db, std::move(body->content), std::move(body->source),
                                     context_text(body->source_context), tags_text(body->tags), body->importance,
                                     body->frame_id);
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return api::error_answer(500, inserted.error().message);
  auto reading = db::get_memory(*state->db, *inserted);
  auto memory = co_await std::move(reading);
  if (!memory) co_return api::error_answer(500, memory.error().message);
  if (!*memory) co_return api::error_answer(500, "memory " + std::to_string(*inserted) + " vanished after insert");
  co_return api::json_answer(api::memory_response(**memory));
}

base::Task<HttpResponse> list_memories_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto query = read_query_request<api::ListMemoriesQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();
  const std::uint32_t limit = std::min(query->limit, kMaxMemoryPage);
  db::MemoryFilters filters{std::move(query->q),         std::move(query->source),     std::move(query->tags),
                            query->min_importance,       std::move(query->start_time), std::move(query->end_time)};
  const auto& limits = request.pipe_permissions;
  const bool limited = limits && limits->limits_data();
  // A run whose data is limited reads the newest matches from the first, keeps those it may
  // see and pages them; its total counts only those, so it learns nothing of the others.
  auto page = db::list_memories(*state->db, filters, limited ? limited_scan_rows(limit, query->offset) : limit,
                                limited ? 0 : query->offset);
  auto count = db::count_memories(*state->db, filters);
  auto both = base::when_all(std::move(page), std::move(count));
  auto found = co_await std::move(both);
  if (!found) co_return api::error_answer(500, found.error().message);
  auto& [rows, total] = *found;
  if (limited) {
    std::erase_if(rows, [&](const db::MemoryRecord& m) { return !memory_within_limits(*limits, m); });
    total = static_cast<decltype(total)>(rows.size());
    rows = page_of(std::move(rows), limit, query->offset);
  }
  api::MemoryListResponse answer;
  answer.data.reserve(rows.size());
  for (const db::MemoryRecord& row : rows) answer.data.push_back(api::memory_response(row));
  answer.pagination = api::PaginationInfo{limit, query->offset, total};
  co_return api::json_answer(answer);
}

base::Task<HttpResponse> get_memory_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto id = path_i64(request, "id");
  if (!id) co_return std::move(id.error());
  if (!state->db) co_return no_database_answer();
  auto answering = memory_answer(*state->db, *id, request.pipe_permissions);
  co_return co_await std::move(answering);
}

base::Task<HttpResponse> update_memory_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto id = path_i64(request, "id");
  if (!id) co_return std::move(id.error());
  auto body = read_json_request<api::UpdateMemoryRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  db::MemoryUpdate update;
  update.content = std::move(body->content);
  if (body->tags) update.tags = tags_text(*body->tags);
  update.importance = body->importance;
  update.source_context = context_text(body->source_context);
  auto updating = db::update_memory(*state->db, *id, std::move(update));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api::error_answer(500, updated.error().message);
  auto answering = memory_answer(*state->db, *id);
  co_return co_await std::move(answering);
}

base::Task<HttpResponse> delete_memory_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto id = path_i64(request, "id");
  if (!id) co_return std::move(id.error());
  if (!state->db) co_return no_database_answer();
  auto deleting = db::delete_memory(*state->db, *id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return api::error_answer(500, deleted.error().message);
  co_return HttpResponse::json(200, R"({"ok":true})");
}

base::Result<void> register_memory_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("POST", "/memories", create_memory_handler); !r) return r;
  if (auto r = routes.add("GET", "/memories", list_memories_handler); !r) return r;
  if (auto r = routes.add("GET", "/memories/:id", get_memory_handler); !r) return r;
  if (auto r = routes.add("PUT", "/memories/:id", update_memory_handler); !r) return r;
  return routes.add("DELETE", "/memories/:id", delete_memory_handler);
}

}  // namespace glimmerbox::engine::routes
