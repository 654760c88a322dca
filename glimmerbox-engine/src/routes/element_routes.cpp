#include "glimmerbox/engine/routes/element_routes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/element_types.h"
#include "glimmerbox/db/endpoint_queries.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/routes/route_inputs.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {

namespace {

using server::HttpResponse;
using server::ServerState;

auto element_routes_log() { return base::logger("glimmerbox_engine::routes::elements"); }

// "ocr" or "accessibility" exactly; any other text sets no filter.
std::optional<db::ElementSource> source_filter(const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  auto parsed = db::parse_element_source(*source);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The elements of `found` that a run with `limits` may see, judged by their frame's
// application, window and time and by their source as content type ("ocr" or
// "accessibility"). An element whose frame is gone is left out.
base::Task<base::Result<std::vector<db::Element>>> elements_within_limits(db::DatabaseManager& database,
                                                                        std::vector<db::Element> found,
                                                                        const server::PipePermissions& limits) {
  std::vector<std::int64_t> frame_ids;
  for (const db::Element& element : found) frame_ids.push_back(element.frame_id);
  std::sort(frame_ids.begin(), frame_ids.end());
  frame_ids.erase(std::unique(frame_ids.begin(), frame_ids.end()), frame_ids.end());
  auto reading = db::get_frame_origins(database, std::move(frame_ids));
  auto origins = co_await std::move(reading);
  if (!origins) co_return base::fail(std::move(origins.error()));
  std::erase_if(found, [&](const db::Element& element) {
    auto origin = origins->find(element.frame_id);
    if (origin == origins->end()) return true;
    const char* type = element.source == db::ElementSource::kAccessibility ? "accessibility" : "ocr";
    return !limits.allows_stored_row(origin->second.app_name, origin->second.window_name, type,
                                     origin->second.timestamp);
  });
  co_return found;
}

}  // namespace

base::Task<HttpResponse> search_elements(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto query = read_query_request<api::ElementsQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();
  db::ElementFilters filters;
  if (query->q && !query->q->empty()) filters.query = query->q;
  filters.frame_id = query->frame_id;
  filters.source = source_filter(query->source);
  filters.role = query->role;
  filters.start_time = query->start_time;
  filters.end_time = query->end_time;
  filters.app_name = query->app_name;

  // A run whose data is limited gets the page of what it may see, counted without the rest.
  const auto& limits = request.pipe_permissions;
  const bool limited = limits && limits->limits_data();
  auto page = co_await db::search_elements(*state->db, std::move(filters),
                                           limited ? limited_scan_rows(query->limit, query->offset) : query->limit,
                                           limited ? 0 : query->offset);
  if (page && limited) {
    auto filtering = elements_within_limits(*state->db, std::move(page->elements), *limits);
    auto kept = co_await std::move(filtering);
    if (!kept) {
      page = base::fail(std::move(kept.error()));
    } else {
      page->total = static_cast<std::int64_t>(kept->size());
      page->elements = page_of(std::move(*kept), query->limit, query->offset);
    }
  }
  if (!page) {
    element_routes_log()->error("elements search failed: {}", page.error().message);
    co_return api::elements_list_json_response(
        std::unexpected(api::HandlerError{500, {{"error", page.error().message}}}));
  }
  api::ElementsListResponse response;
  response.data = std::move(page->elements);
  response.pagination.limit = query->limit;
  response.pagination.offset = query->offset;
  response.pagination.total = page->total;
  co_return api::elements_list_json_response(std::move(response));
}

base::Task<HttpResponse> get_frame_elements(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto frame_id = frame_id_param(request);
  if (!frame_id) co_return std::move(frame_id.error());
  auto query = read_query_request<api::FrameElementsQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();

  auto elements = co_await db::get_frame_elements(*state->db, *frame_id, source_filter(query->source));
  if (!elements) {
    element_routes_log()->error("get frame elements failed: {}", elements.error().message);
    co_return api::elements_list_json_response(
        std::unexpected(api::HandlerError{500, {{"error", elements.error().message}}}));
  }
  api::ElementsListResponse response;
  response.data = std::move(*elements);
  const auto count = response.data.size();
  response.pagination.limit = static_cast<std::uint32_t>(count);
  response.pagination.offset = 0;
  response.pagination.total = static_cast<std::int64_t>(count);
  co_return api::elements_list_json_response(std::move(response));
}

base::Result<void> register_element_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("GET", "/elements", search_elements); !r) return r;
  return routes.add("GET", "/frames/:frame_id/elements", get_frame_elements);
}

}  // namespace glimmerbox::engine::routes
