#include "glimmerbox/engine/server/middleware.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "glimmerbox/base/local_origin.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/refusal_log.h"
#include "glimmerbox/engine/monitoring/pipeline_reporters.h"
#include "glimmerbox/engine/server/local_time.h"
#include "glimmerbox/engine/server/pipe_route_access.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::engine::server {

namespace {

const auto& trace_log() {
  static const auto logger = base::logger("glimmerbox_engine::server::trace");
  return logger;
}

// Refused requests, logged within a budget: a page can send them in a loop.
base::RefusalLog& refusals() {
  static base::RefusalLog log("glimmerbox_engine::server");
  return log;
}

std::string request_line(const HttpRequest& request) {
  return (request.websocket_upgrade ? "WebSocket upgrade " : request.method + " ") + request.path;
}

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

HttpResponse forbidden(std::string body) { return HttpResponse::text(403, std::move(body)); }

bool is_foreign_page_request(const HttpRequest& request) {
  return base::is_foreign_page_request(request.headers.get("origin"), request.headers.get("sec-fetch-site"));
}

// What the authorization header says about pipes: no pipe token, a pipe token in its one form
// ("Bearer " and the token, only visible ASCII), or something that carries a pipe token in
// another form (another scheme word, other letter case, extra blanks, bytes outside visible
// ASCII). The last is refused rather than read as no token: a run must not shed its limits by
// writing its header differently.
struct PipeAuthorization {
  enum class Kind { kNone, kToken, kMalformed };
  Kind kind = Kind::kNone;
  std::string_view token;
};

PipeAuthorization pipe_authorization(const HttpRequest& request) {
  const auto value = request.headers.get("authorization");
  if (!value) return {};
  if (base::ascii_lower(*value).find("gb_pipe_") == std::string::npos) return {};
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) {
      // One blank after the scheme word is the form; any other blank, tab or byte is not.
      if (byte != 0x20) return {PipeAuthorization::Kind::kMalformed, {}};
    }
  }
  if (!value->starts_with("Bearer gb_pipe_") || value->find(' ', 7) != std::string_view::npos) {
    return {PipeAuthorization::Kind::kMalformed, {}};
  }
  return {PipeAuthorization::Kind::kToken, value->substr(7)};
}

std::size_t authorization_count(const HttpRequest& request) {
  return static_cast<std::size_t>(std::count_if(request.headers.entries().begin(), request.headers.entries().end(),
                                                [](const auto& entry) { return iequals(entry.first, "authorization"); }));
}

}  // namespace

base::Task<HttpResponse> trace_layer(HttpRequest& request, const Handler& next) {
  const auto started = std::chrono::steady_clock::now();
  trace_log()->debug("started processing request method={} uri={} version=HTTP/{}.{}", request.method, request.target,
                     request.version / 10, request.version % 10);
  HttpResponse response = co_await next(request);
  const double latency_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  trace_log()->debug("finished processing request method={} uri={} status={} latency={:.3f} ms", request.method,
                     request.target, response.status, latency_ms);
  if (response.status >= 500 && response.status <= 599) {
    trace_log()->error("response failed method={} uri={} status={} latency={:.3f} ms", request.method, request.target,
                       response.status, latency_ms);
  }
  co_return response;
}

base::Task<HttpResponse> host_guard_layer(HttpRequest& request, const Handler& next) {
  // A page on another site can reach 127.0.0.1 through a name that it rebinds to loopback;
  // its requests then carry that foreign name as Host. Native clients send a loopback Host or
  // (HTTP/1.0) none.
  if (const auto host = request.headers.get("host"); host && !is_loopback_host(*host)) {
    refusals().refused("request whose Host is not a loopback name", *host, request_line(request));
    co_return forbidden("Forbidden: Host is not a loopback address");
  }
  // A foreign page can send a POST without a preflight (a form, or fetch in no-cors mode): CORS
  // only keeps it from reading the answer, not the route from acting. Nor do browsers apply
  // CORS to WebSocket upgrades. So whatever may change something is refused outright.
  if ((request.websocket_upgrade || !base::is_read_method(request.method)) && is_foreign_page_request(request)) {
    const auto origin = request.headers.get("origin");
    refusals().refused("cross-site request", origin ? *origin : std::string_view("a page sending Sec-Fetch-Site: cross-site"),
                       request_line(request));
    co_return forbidden(request.websocket_upgrade ? "Forbidden: WebSocket origin not allowed"
                                                  : "Forbidden: cross-site request");
  }
  // Awaited into a local: g++ 12 destroys the awaitable of "co_return co_await f()" too early.
  HttpResponse response = co_await next(request);
  co_return response;
}

base::Task<HttpResponse> cors_layer(HttpRequest& request, const Handler& next) {
  const auto origin_header = request.headers.get("origin");
  const std::optional<std::string> origin =
      origin_header && is_allowed_origin(*origin_header) ? std::optional<std::string>(*origin_header) : std::nullopt;
  if (request.method == "OPTIONS") {
    HttpResponse preflight = HttpResponse::empty(200);
    if (origin) {
      preflight.headers.set("access-control-allow-origin", *origin);
      preflight.headers.set("access-control-allow-methods", "*");
      preflight.headers.set("access-control-allow-headers", "*");
    }
    preflight.headers.set("vary", std::string(kVary));
    co_return preflight;
  }
  HttpResponse response = co_await next(request);
  if (origin) {
    response.headers.set("access-control-allow-origin", *origin);
    response.headers.set("access-control-expose-headers", "content-type,cache-control");
  }
  response.headers.set("vary", std::string(kVary));
  co_return response;
}

base::Task<HttpResponse> request_count_layer(std::shared_ptr<ServerState> state, HttpRequest& request,
                                             const Handler& next) {
  monitoring::count_api_request(*state->api_request_count);
  HttpResponse response = co_await next(request);
  co_return response;
}

base::Task<HttpResponse> vault_lock_gate(std::shared_ptr<ServerState> state, HttpRequest& request, const Handler& next) {
  if (!request.path.starts_with("/vault/") && request.path != "/health") {
    if (co_await state->vault->state() == VaultState::kLocked) {
      co_return HttpResponse::json(423, R"({"error":"vault is locked"})");
    }
  }
  HttpResponse response = co_await next(request);
  co_return response;
}

base::Task<HttpResponse> pipe_permissions_layer(std::shared_ptr<ServerState> state, HttpRequest& request,
                                                const Handler& next) {
  // Which of two credentials would count is anyone's guess (a proxy, the agent's own check and
  // this layer might each read another), so a request must carry one.
  if (authorization_count(request) > 1) {
    co_return HttpResponse::text(400, "more than one Authorization header: send exactly one");
  }
  const PipeAuthorization authorization = pipe_authorization(request);
  if (authorization.kind == PipeAuthorization::Kind::kNone) {
    HttpResponse response = co_await next(request);
    co_return response;
  }
  if (authorization.kind == PipeAuthorization::Kind::kMalformed) {
    co_return HttpResponse::text(401, "malformed pipe token: send \"Authorization: Bearer <token>\"");
  }
  const PipeTokenRegistry::Lookup lookup = state->pipe_token_registry->find(authorization.token);
  // A pipe token that is not (or no longer) registered is refused: letting it through would
  // give a finished or forged run the unrestricted interface.
  if (lookup.status != PipeTokenRegistry::Status::kActive) {
    co_return HttpResponse::text(401, lookup.status == PipeTokenRegistry::Status::kExpired
                                          ? "pipe token has expired"
                                          : "unknown pipe token");
  }
  // What the run may not do, judged on the path as sent; the route the router matches is
  // judged again by its pattern (routes/pipe_limits.h), so no spelling of a path escapes both.
  if (const std::string_view refusal = pipe_permission_refusal(*lookup.permissions, request.method, request.path);
      !refusal.empty()) {
    co_return forbidden(std::string(refusal));
  }
  // The items a route names (a frame, a tag's frame or audio chunk, a pipe) are checked once the
  // router has matched the route, on the parameters its handler reads (routes/pipe_limits.h);
  // the endpoints that list or sum up recorded data leave out what lies outside the limits.
  request.pipe_permissions = lookup.permissions;
  HttpResponse response = co_await next(request);
  co_return response;
}

void apply_request_layers(Router& router, const std::shared_ptr<ServerState>& state) {
  router.layer([state](HttpRequest& request, const Handler& next) { return pipe_permissions_layer(state, request, next); });
  router.layer([state](HttpRequest& request, const Handler& next) { return vault_lock_gate(state, request, next); });
  router.layer([state](HttpRequest& request, const Handler& next) { return request_count_layer(state, request, next); });
  router.layer(local_time_layer);
  router.layer(cors_layer);
  router.layer(host_guard_layer);
  router.layer(trace_layer);
}

}  // namespace glimmerbox::engine::server
