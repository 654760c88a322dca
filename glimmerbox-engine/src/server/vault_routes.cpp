#include "glimmerbox/engine/server/vault_routes.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/vault/manager.h"
#include "glimmerbox/vault/vault_endpoints.h"
#include "glimmerbox/engine/server/local_time.h"

// The vault owns its request records; the body reader learns their fields here, beside the
// routes that read them, so malformed bodies get the same refusals as every other route.
namespace glimmerbox::engine::api {

template <>
struct BodyTraits<vault::SetupRequest> {
  static constexpr auto fields = std::make_tuple(body_field("password", &vault::SetupRequest::password));
  static constexpr std::string_view name = "SetupRequest";
};

template <>
struct BodyTraits<vault::UnlockRequest> {
  static constexpr auto fields = std::make_tuple(body_field("password", &vault::UnlockRequest::password));
  static constexpr std::string_view name = "UnlockRequest";
};

}  // namespace glimmerbox::engine::api

namespace glimmerbox::engine::server {

namespace {

HttpResponse to_http(const vault::VaultResponse& response) {
  return HttpResponse::json(static_cast<unsigned>(response.status), response.body);
}

template <class Request>
std::expected<Request, HttpResponse> decode_password_body(const HttpRequest& request) {
  auto decoded = api::decode_json_body<Request>(request.headers.get("content-type"), request.body);
  if (!decoded) {
    return std::unexpected(HttpResponse::text(decoded.error().status, std::move(decoded.error().body)));
  }
  return std::move(*decoded);
}

base::Task<HttpResponse> vault_status_route(std::shared_ptr<ServerState> state, HttpRequest&) {
  co_return to_http(vault::vault_status_handler(*state->vault_manager));
}

base::Task<HttpResponse> vault_setup_route(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto decoded = decode_password_body<vault::SetupRequest>(request);
  if (!decoded) co_return std::move(decoded.error());
  vault::VaultResponse response = co_await vault::vault_setup_handler(*state->vault_manager, std::move(*decoded));
  co_return to_http(response);
}

// The lock body is optional (no content type needed); a body that is there must be the
// record, and is refused like a failed vault step otherwise.
base::Task<HttpResponse> vault_lock_route(std::shared_ptr<ServerState> state, HttpRequest& request) {
  base::Result<vault::LockRequest> parsed = vault::parse_lock_request(request.body);
  if (!parsed) {
    nlohmann::ordered_json body = {{"error", parsed.error().message}};
    co_return json_document_answer(400, std::move(body));
  }
  vault::VaultResponse response = co_await vault::vault_lock_handler(*state->vault_manager, std::move(*parsed));
  co_return to_http(response);
}

base::Task<HttpResponse> vault_unlock_route(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto decoded = decode_password_body<vault::UnlockRequest>(request);
  if (!decoded) co_return std::move(decoded.error());
  vault::VaultResponse response = co_await vault::vault_unlock_handler(*state->vault_manager, std::move(*decoded));
  co_return to_http(response);
}

}  // namespace

base::Task<VaultState> VaultManagerStateSource::state() { co_return gate_state(manager_->state()); }

base::Result<void> register_vault_routes(RouteRegistrar& routes) {
  if (!routes.state()->vault_manager) return {};
  if (auto r = routes.add("GET", "/vault/status", vault_status_route); !r) return r;
  if (auto r = routes.add("POST", "/vault/lock", vault_lock_route); !r) return r;
  if (auto r = routes.add("POST", "/vault/unlock", vault_unlock_route); !r) return r;
  return routes.add("POST", "/vault/setup", vault_setup_route);
}

}  // namespace glimmerbox::engine::server
