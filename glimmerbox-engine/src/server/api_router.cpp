#include "glimmerbox/engine/server/api_router.h"

#include "glimmerbox/engine/server/api_doc.h"

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/monitoring/pipeline_reporters.h"
#include "glimmerbox/engine/server/health.h"
#include "glimmerbox/engine/server/middleware.h"
#include "glimmerbox/engine/server/pipe_route_access.h"
#include "glimmerbox/engine/server/power.h"
#include "glimmerbox/engine/server/route_table.h"
#include "glimmerbox/engine/server/status_routes.h"
#include "glimmerbox/engine/server/vault_routes.h"
#include "glimmerbox/engine/server/ws_channels.h"
#include "glimmerbox/engine/routes/search_routes.h"
#include "glimmerbox/engine/routes/audio_routes.h"
#include "glimmerbox/engine/routes/frame_ocr_routes.h"
#include "glimmerbox/engine/routes/add_content_routes.h"
#include "glimmerbox/engine/routes/raw_sql_routes.h"
#include "glimmerbox/engine/routes/speaker_routes.h"
#include "glimmerbox/engine/routes/meeting_routes.h"
#include "glimmerbox/engine/routes/memory_routes.h"
#include "glimmerbox/engine/routes/content_media_routes.h"
#include "glimmerbox/engine/routes/data_routes.h"
#include "glimmerbox/engine/routes/tag_routes.h"
#include "glimmerbox/engine/routes/frame_routes.h"
#include "glimmerbox/engine/routes/element_routes.h"
#include "glimmerbox/engine/routes/activity_summary_routes.h"
#include "glimmerbox/engine/routes/stream_routes.h"
#include "glimmerbox/engine/routes/export_routes.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/routes/pipe_routes.h"
#include "glimmerbox/engine/routes/retranscribe_routes.h"
#include "glimmerbox/engine/routes/connections_routes.h"
#include "glimmerbox/engine/archive/archive_routes.h"
#include "glimmerbox/engine/sync/sync_routes.h"
#if defined(GLIMMERBOX_ENGINE_HAS_EVENTS)
#include "glimmerbox/engine/server/events_channel.h"
#endif

namespace glimmerbox::engine::server {

namespace {

// What a route knows of itself for the check of a pipe run's requests.
struct RouteForPipes {
  std::string method;
  std::string pattern;
  PipeItems items;
};

base::Task<HttpResponse> pipe_checked(std::shared_ptr<ServerState> state, std::shared_ptr<const RouteForPipes> route,
                                      std::shared_ptr<const Handler> handler, HttpRequest& request) {
  auto checking = routes::pipe_route_refusal(std::move(state), request, route->method, route->pattern, route->items);
  if (auto refusal = co_await std::move(checking)) co_return std::move(*refusal);
  HttpResponse response = co_await (*handler)(request);
  co_return response;
}

// Every route's handler behind the check of a pipe run's requests, which runs once the router
// has matched the route, on its pattern and the parameters the router decoded for the handler.
// A route missing from the access table counts as one that cannot keep to a run's limits.
Handler with_pipe_check(std::shared_ptr<ServerState> state, std::string_view method, std::string_view path,
                        Handler handler) {
  const std::optional<PipeRouteAccess> access = pipe_route_access_of(method, path);
  auto route = std::make_shared<const RouteForPipes>(
      RouteForPipes{std::string(method), std::string(path), access ? access->items : PipeItems::kUnchecked});
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return [state = std::move(state), route = std::move(route), shared = std::move(shared)](HttpRequest& request) {
    if (!request.pipe_permissions) return (*shared)(request);
    return pipe_checked(state, route, shared, request);
  };
}

}  // namespace

base::Result<void> RouteRegistrar::add_handler(std::string_view method, std::string_view path, Handler handler) {
  const std::optional<RouteSpec> spec = find_route_spec(method, path);
  if (!spec) {
    return base::fail(base::ErrorCode::kInvalidInput,
                      "route " + std::string(method) + " " + std::string(path) + " is not in the route table");
  }
  if (spec->documented && doc_ != nullptr) {
    if (auto r = doc_->add_route(spec->number, method, path, api_route_target(spec->handler)); !r) return r;
  }
  return router_.add(method, path, with_pipe_check(state_, method, path, std::move(handler)));
}

namespace {

// ---- Route groups, one per area, in route-table order ----------------------------------------

base::Result<void> register_health_routes(RouteRegistrar& routes) {
  if (auto r = routes.add("GET", "/vision/list", api_list_monitors); !r) return r;
  return routes.add("GET", "/health", health_handler);
}

base::Result<void> register_status_routes(RouteRegistrar& routes) {
  if (auto r = routes.add("GET", "/vision/status", vision_status_handler); !r) return r;
  if (auto r = routes.add("GET", "/vision/metrics", vision_metrics_handler); !r) return r;
  return routes.add("GET", "/audio/metrics", audio_metrics_handler);
}

// The /power routes exist only with a power manager; their state is the manager itself.
base::Result<void> register_power_routes(RouteRegistrar& routes, const std::shared_ptr<PowerControl>& power) {
  if (!power) return {};
  if (auto r = routes.add_handler("GET", "/power",
                                  [power](HttpRequest& request) { return get_power_status_handler(power, request); });
      !r) {
    return r;
  }
  return routes.add_handler("POST", "/power",
                            [power](HttpRequest& request) { return set_power_mode_handler(power, request); });
}

// The description is frozen once every documented route is in; both forms are answered as
// written then, the same bytes for every request.
base::Result<std::shared_ptr<const ApiDocument>> register_document_routes(RouteRegistrar& routes, ApiDocBuilder& doc) {
  doc.set_document_routes("/openapi.json", "/openapi.yaml");
  auto frozen = doc.freeze();
  if (!frozen) return base::fail(frozen.error());
  std::shared_ptr<const ApiDocument> document = *frozen;
  if (auto r = routes.add_handler("GET", "/openapi.json",
                                  [document](HttpRequest&) { return ready(HttpResponse::json(200, document->json)); });
      !r) {
    return base::fail(r.error());
  }
  if (auto r = routes.add_handler("GET", "/openapi.yaml",
                                  [document](HttpRequest&) {
                                    HttpResponse response = HttpResponse::text(200, document->yaml);
                                    response.headers.set("content-type", "text/yaml");
                                    return ready(std::move(response));
                                  });
      !r) {
    return base::fail(r.error());
  }
  return document;
}

base::Result<void> register_channel_routes(RouteRegistrar& routes) {
#if defined(GLIMMERBOX_ENGINE_HAS_EVENTS)
  if (auto r = routes.add("GET", "/ws/events", events_ws_handler); !r) return r;
#endif
  if (auto r = routes.add("GET", "/ws/health", health_ws_handler); !r) return r;
  return routes.add("GET", "/ws/metrics", metrics_ws_handler);
}

}  // namespace

base::Task<base::Result<ApiRouter>> build_api_router(const EngineServer& server) {
  ApiRouter api;
  api.state = make_server_state(server);
  // The usage and pipeline reporters start first, whatever happens later in the build.
  if (base::Runtime* runtime = base::Runtime::current()) {
    monitoring::start_pipeline_reporters(*runtime, api.state->api_request_count, api.state->vision_metrics,
                                         api.state->audio_metrics, api.state->audio_manager);
  }
  ApiDocBuilder doc;
  RouteRegistrar routes(api.router, api.state, &doc);
  // Group 1 (documented) and 3 (plain: vault, then status), then 5 (connections), 6 (power)
  // and 7 (channels), in table order.
  const base::Result<void> results[] = {
      routes::register_search_routes(routes),
      routes::register_audio_routes(routes),
      routes::register_frame_ocr_routes(routes),
      routes::register_add_content_routes(routes),
      register_health_routes(routes),
      routes::register_tag_routes(routes),
      routes::register_frame_routes(routes),
      routes::register_element_routes(routes),
      routes::register_activity_summary_routes(routes),
      routes::register_raw_sql_routes(routes),
      routes::register_speaker_routes(routes),
      routes::register_meeting_routes(routes),
      routes::register_memory_routes(routes),
      routes::register_content_media_routes(routes),
      register_vault_routes(routes),
      sync::register_sync_routes(routes),
      archive::register_archive_routes(routes),
      register_status_routes(routes),
      routes::register_data_routes(routes),
      routes::register_pipe_routes(routes),
      routes::register_retranscribe_routes(routes),
      routes::register_connections_routes(routes),
      register_power_routes(routes, server.power_manager),
      routes::register_stream_routes(routes),
      register_channel_routes(routes),
      routes::register_export_routes(routes),
  };
  for (const auto& result : results) {
    if (!result) co_return base::fail(result.error().prefixed("failed to build the API router: "));
  }
  // A phone paired earlier is reconnected before the engine serves.
  auto reconnecting = routes::reconnect_whatsapp(*api.state);
  co_await std::move(reconnecting);
  auto document = register_document_routes(routes, doc);
  if (!document) co_return base::fail(document.error().prefixed("failed to build the API router: "));
  api.document = std::move(*document);
  apply_request_layers(api.router, api.state);
  co_return api;
}

}  // namespace glimmerbox::engine::server
