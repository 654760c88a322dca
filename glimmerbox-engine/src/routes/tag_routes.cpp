#include "glimmerbox/engine/routes/tag_routes.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/db/endpoint_queries.h"
#include "glimmerbox/db/sqlite_error.h"
#include "glimmerbox/db/tag_queries.h"
#include "glimmerbox/engine/api/documented_answers.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/api/tag_types.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/routes/route_inputs.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {

namespace {

using server::HttpResponse;
using server::ServerState;

auto tag_routes_log() { return base::logger("glimmerbox_engine::routes::content"); }

// Reads the path and then the body; the kind is checked after both were read, as the
// extractors run before the handler.
template <class Body>
struct TagEdit {
  std::int64_t id = 0;
  std::optional<db::TagContentType> kind;
  Body body;
};

template <class Body>
std::expected<TagEdit<Body>, HttpResponse> read_tag_edit(const server::HttpRequest& request) {
  auto target = tag_target_param(request);
  if (!target) return std::unexpected(std::move(target.error()));
  auto body = read_json_request<Body>(request);
  if (!body) return std::unexpected(std::move(body.error()));
  return TagEdit<Body>{target->id, target->kind, std::move(*body)};
}

// Tags of an item that does not exist: the link's reference to the frame or audio chunk fails.
// That is the caller's mistake, answered 404 with the item it named.
std::optional<HttpResponse> missing_item_answer(const base::Error& error, db::TagContentType kind, std::int64_t id) {
  if (db::sqlite_code(error) != SQLITE_CONSTRAINT_FOREIGNKEY) return std::nullopt;
  const char* item = kind == db::TagContentType::kVision ? "frame " : "audio chunk ";
  return api::error_answer(404, item + std::to_string(id) + " does not exist");
}

}  // namespace

base::Task<HttpResponse> add_tags(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto edit = read_tag_edit<api::AddTagsRequest>(request);
  if (!edit) co_return std::move(edit.error());
  if (!edit->kind) co_return api::error_answer(400, "Invalid content type");
  if (!state->db) co_return no_database_answer();
  auto added = co_await db::add_tags(*state->db, edit->id, *edit->kind, std::move(edit->body.tags));
  if (!added) {
    if (auto missing = missing_item_answer(added.error(), *edit->kind, edit->id)) co_return std::move(*missing);
    tag_routes_log()->error("Failed to add tags: {}", added.error().message);
    co_return api::error_answer(500, added.error().message);
  }
  co_return api::json_answer(api::AddTagsResponse{true});
}

base::Task<HttpResponse> remove_tags(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto edit = read_tag_edit<api::RemoveTagsRequest>(request);
  if (!edit) co_return std::move(edit.error());
  if (!edit->kind) co_return api::error_answer(400, "Invalid content type");
  if (!state->db) co_return no_database_answer();
  auto removed = co_await db::remove_tags(*state->db, edit->id, *edit->kind, std::move(edit->body.tags));
  if (!removed) {
    tag_routes_log()->error("Failed to remove tag: {}", removed.error().message);
    co_return api::error_answer(500, removed.error().message);
  }
  co_return api::json_answer(api::RemoveTagsResponse{true});
}

base::Task<HttpResponse> get_tags_batch(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto body = read_json_request<api::GetTagsBatchRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  // A limited run learns nothing of frames outside its limits, not even that they are tagged.
  if (request.pipe_permissions && request.pipe_permissions->limits_data()) {
    auto limiting = frames_within_limits(*state, *request.pipe_permissions, std::move(body->frame_ids));
    auto inside = co_await std::move(limiting);
    if (!inside) {
      tag_routes_log()->error("Failed to check frames against a pipe's limits: {}", inside.error().message);
      co_return api::error_answer(500, inside.error().message);
    }
    body->frame_ids = std::move(*inside);
  }
  auto tags = co_await db::get_tags_batch(*state->db, std::move(body->frame_ids));
  if (!tags) {
    tag_routes_log()->error("Failed to get tags batch: {}", tags.error().message);
    co_return api::error_answer(500, tags.error().message);
  }
  // Written field by field rather than as GetTagsBatchResponse: the record's map would put the
  // frames in the byte order of their id texts ("10" before "9"), where this answer has always
  // kept the order of the map the query returns.
  nlohmann::ordered_json by_frame = nlohmann::ordered_json::object();
  for (auto& [frame_id, names] : *tags) by_frame[std::to_string(frame_id)] = std::move(names);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["tags"] = std::move(by_frame);
  co_return server::json_document_answer(200, std::move(answer));
}

base::Result<void> register_tag_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("POST", "/tags/vision/batch", get_tags_batch); !r) return r;
  if (auto r = routes.add("POST", "/tags/:content_type/:id", add_tags); !r) return r;
  return routes.add("DELETE", "/tags/:content_type/:id", remove_tags);
}

}  // namespace glimmerbox::engine::routes
