#include "glimmerbox/engine/routes/connections_routes.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/local_origin.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/connect/connections.h"
#include "glimmerbox/connect/credential_store.h"
#include "glimmerbox/connect/whatsapp_gateway.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {

// The state of the /connections routes, held by the server state and the handlers.
struct ConnectionsRouteState {
  ConnectionsRouteState(std::filesystem::path dir, std::shared_ptr<connect::CredentialStore> store)
      : endpoints(connect::ConnectionEndpoints::from_environment()),
        registry(endpoints),
        data_dir(dir),
        secrets(std::move(store)),
        gateway(std::move(dir)) {}

  connect::ConnectionEndpoints endpoints;
  connect::IntegrationRegistry registry;
  std::filesystem::path data_dir;
  base::HttpClient http;  // the connection tests'
  std::shared_ptr<connect::CredentialStore> secrets;
  base::Semaphore connections_lock{1};  // around every load and save of connections.json
  connect::WhatsAppGateway gateway;
  base::Semaphore gateway_lock{1};  // around every operation of the gateway
};

namespace {

using server::HttpRequest;
using server::HttpResponse;
using Json = nlohmann::json;
using State = std::shared_ptr<ConnectionsRouteState>;

struct ConnectRequest {
  std::map<std::string, nlohmann::ordered_json> credentials;
  static constexpr std::string_view body_name = "ConnectRequest";
  static constexpr auto body_fields = std::make_tuple(api::body_field("credentials", &ConnectRequest::credentials));
};
struct TestRequest {
  std::map<std::string, nlohmann::ordered_json> credentials;
  static constexpr std::string_view body_name = "TestRequest";
  static constexpr auto body_fields = std::make_tuple(api::body_field("credentials", &TestRequest::credentials));
};
struct WhatsAppPairRequest {
  std::string bun_path;
  static constexpr std::string_view body_name = "WhatsAppPairRequest";
  static constexpr auto body_fields = std::make_tuple(api::body_field("bun_path", &WhatsAppPairRequest::bun_path));
};


HttpResponse answer(unsigned status, const Json& body) { return HttpResponse::json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace)); }
HttpResponse error(unsigned status, const std::string& message) { return answer(status, Json{{"error", message}}); }
const HttpResponse& success() {
  static const HttpResponse kSuccess = answer(200, Json{{"success", true}});
  return kSuccess;
}

// A body of credentials, read as every JSON body is, except that a refusal of its shape never
// repeats what was sent: the usual text quotes the offending value, and here that value is a
// key or token. The field is named instead.
template <class T>
std::expected<T, HttpResponse> read_credentials_request(const HttpRequest& request) {
  auto decoded = api::decode_json_body<T>(request.headers.get("content-type"), request.body);
  if (decoded) return std::move(*decoded);
  if (decoded.error().status != 422 || decoded.error().body.find("invalid ") == std::string::npos) {
    return std::unexpected(api::rejection_answer(decoded.error()));
  }
  return std::unexpected(api::rejection_answer(api::Rejection{
      422, "Failed to deserialize the JSON body into the target type: `credentials` must be an object of field "
           "names and values (the value sent is not repeated)"}));
}

Json credentials_object(const std::map<std::string, nlohmann::ordered_json>& members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = Json::parse(value.dump());
  return out;
}

base::Task<connect::SavedConnections> load(const State& s) {
  auto loading = base::spawn_blocking([s] { return connect::load_connections(s->registry, s->data_dir, *s->secrets); });
  co_return co_await std::move(loading);
}

base::Task<base::Result<void>> save(const State& s, connect::SavedConnections connections, std::string changed) {
  auto saving = base::spawn_blocking([s, connections = std::move(connections), changed = std::move(changed)] {
    return connect::save_connections(s->registry, s->data_dir, *s->secrets, connections, {changed});
  });
  co_return co_await std::move(saving);
}

// The gateway's entry in the list. A list never carries a secret, whoever asks: the bearer
// token of the running gateway is read like every connection's secret, from GET
// /connections/whatsapp.
std::string whatsapp_description(const std::optional<connect::GatewayEndpoint>& endpoint) {
  if (!endpoint) return "Connect your personal WhatsApp via QR code pairing in Settings > Connections.";
  const std::string port = std::to_string(endpoint->port);
  return "WhatsApp messaging gateway on port " + port +
         ". Endpoints: GET /contacts \u2014 list saved contacts (may be empty, ask user for phone number if needed). "
         "GET /chats \u2014 list recent chats with last message. GET /messages?phone=+PHONE&limit=50 \u2014 read recent "
         "messages from a chat. POST /send {\"to\":\"+PHONE\",\"text\":\"MSG\"} \u2014 send a message. GET /status "
         "\u2014 connection info. All endpoints are at http://localhost:" +
         port + ". Every request needs the header Authorization: Bearer <token>, with the token that GET "
                "/connections/whatsapp gives.";
}

base::Task<HttpResponse> list_connections(State s) {
  auto locking = s->connections_lock.acquire();
  auto held = co_await std::move(locking);
  auto loading = load(s);
  const connect::SavedConnections saved = co_await std::move(loading);
  Json data = Json::array();
  for (const connect::Integration& integration : s->registry.all()) {
    const connect::IntegrationDef& def = integration.def;
    Json fields = Json::array();
    for (const connect::IntegrationField& field : def.fields) {
      fields.push_back(Json{{"key", field.key},
                            {"label", field.label},
                            {"secret", field.secret},
                            {"placeholder", field.placeholder},
                            {"help_url", field.help_url}});
    }
    const auto entry = saved.find(def.id);
    const bool connected = entry != saved.end() && entry->second.enabled && !entry->second.credentials.empty();
    data.push_back(Json{{"id", def.id},
                        {"name", def.name},
                        {"icon", def.icon},
                        {"category", connect::category_text(def.category)},
                        {"description", def.description},
                        {"fields", std::move(fields)},
                        {"connected", connected}});
  }
  auto gateway_locking = s->gateway_lock.acquire();
  auto gateway_held = co_await std::move(gateway_locking);
  const connect::WhatsAppStatus status = s->gateway.status();
  const bool has_session = connect::whatsapp_session_exists(s->gateway.data_dir());
  const auto endpoint = s->gateway.http_endpoint();
  data.push_back(Json{{"id", "whatsapp"},
                      {"name", "WhatsApp"},
                      {"icon", "whatsapp"},
                      {"category", "notification"},
                      {"description", whatsapp_description(endpoint)},
                      {"fields", Json::array()},
                      {"connected", status.kind == connect::WhatsAppStatus::Kind::kConnected},
                      {"has_session", has_session}});
  co_return answer(200, Json{{"data", std::move(data)}});
}

// Whether `request` may read the secret values of connection `id` (tokens, keys, webhook
// addresses, the gateway's bearer token). Pipes post with them, so they go to the programs of
// this machine, and to nothing a browser sends:
//   - a request with an Origin header comes from a page (the application's own pages included,
//     which never show a saved secret);
//   - so does one the browser marks as cross-site without an Origin (a <script src> or image
//     GET from any site), by the foreign-page rule the write check uses too;
//   - a pipe run (its token) reads the secrets of the connections its pipe names, no others.
bool may_read_secrets(const HttpRequest& request, std::string_view id) {
  if (request.headers.get("origin") || base::is_foreign_page_request(std::nullopt, request.headers.get("sec-fetch-site"))) {
    return false;
  }
  return !request.pipe_permissions || request.pipe_permissions->may_read_connection(id);
}

// A saved connection as GET /connections/:id answers it: every value that is not a secret, and
// each secret's value or, for a caller that may not read it, its name in `secrets_set`.
Json connection_detail(const Json& saved, const std::vector<std::string_view>& secret_keys, bool reveal) {
  Json credentials = Json::object();
  Json secrets_set = Json::array();
  for (const auto& [key, value] : saved.items()) {
    const bool secret = std::find(secret_keys.begin(), secret_keys.end(), key) != secret_keys.end();
    if (secret && !reveal) {
      secrets_set.push_back(key);
    } else {
      credentials[key] = value;
    }
  }
  return Json{{"credentials", std::move(credentials)}, {"secrets_set", std::move(secrets_set)}};
}

// The running gateway's credentials: its bearer token, once it has announced its interface.
base::Task<HttpResponse> get_whatsapp_connection(State s, const HttpRequest& request) {
  auto locking = s->gateway_lock.acquire();
  auto held = co_await std::move(locking);
  Json saved = Json::object();
  if (const auto endpoint = s->gateway.http_endpoint()) saved["token"] = endpoint->token;
  co_return answer(200, connection_detail(saved, {"token"}, may_read_secrets(request, "whatsapp")));
}

base::Task<HttpResponse> get_connection(State s, HttpRequest& request) {
  const std::string id = request.params["id"];
  if (id == "whatsapp") {
    auto reading = get_whatsapp_connection(s, request);
    HttpResponse response = co_await std::move(reading);
    co_return response;
  }
  auto locking = s->connections_lock.acquire();
  auto held = co_await std::move(locking);
  auto integration = connect::find_integration(s->registry, id);
  if (!integration) co_return error(400, integration.error().message);
  auto loading = load(s);
  const connect::SavedConnections saved = co_await std::move(loading);
  std::vector<std::string_view> secret_keys;
  for (const connect::IntegrationField& field : (*integration)->def.fields) {
    if (field.secret) secret_keys.push_back(field.key);
  }
  const auto it = saved.find(id);
  const Json stored = it == saved.end() ? Json::object() : Json(it->second.credentials);
  co_return answer(200, connection_detail(stored, secret_keys, may_read_secrets(request, id)));
}

base::Task<HttpResponse> update_connection(State s, HttpRequest& request) {
  auto body = read_credentials_request<ConnectRequest>(request);
  if (!body) co_return std::move(body.error());
  const std::string id = request.params["id"];
  auto locking = s->connections_lock.acquire();
  auto held = co_await std::move(locking);
  if (auto integration = connect::find_integration(s->registry, id); !integration) {
    co_return error(400, integration.error().message);
  }
  auto loading = load(s);
  connect::SavedConnections saved = co_await std::move(loading);
  saved[id] = connect::SavedConnection{true, credentials_object(body->credentials)};
  auto saving = save(s, std::move(saved), id);
  if (auto saved_ok = co_await std::move(saving); !saved_ok) co_return error(400, saved_ok.error().message);
  co_return success();
}

base::Task<HttpResponse> delete_connection(State s, HttpRequest& request) {
  const std::string id = request.params["id"];
  auto locking = s->connections_lock.acquire();
  auto held = co_await std::move(locking);
  auto loading = load(s);
  connect::SavedConnections saved = co_await std::move(loading);
  saved.erase(id);
  auto saving = save(s, std::move(saved), id);
  if (auto saved_ok = co_await std::move(saving); !saved_ok) co_return error(400, saved_ok.error().message);
  co_return success();
}

base::Task<HttpResponse> test_connection(State s, HttpRequest& request) {
  auto body = read_credentials_request<TestRequest>(request);
  if (!body) co_return std::move(body.error());
  auto integration = connect::find_integration(s->registry, request.params["id"]);
  if (!integration) co_return error(400, integration.error().message);
  auto testing = base::spawn_blocking([s, kind = *integration, credentials = credentials_object(body->credentials)] {
    const connect::TestContext context{s->http, s->endpoints};
    return connect::run_connection_test(*kind, context, credentials);
  });
  auto tested = co_await std::move(testing);
  if (!tested) co_return error(400, tested.error().message);
  co_return answer(200, Json{{"message", *tested}, {"success", true}});
}

base::Task<HttpResponse> whatsapp_pair(State s, HttpRequest& request) {
  // The installer named by the request is never run: any page could name any program.
  auto body = read_json_request<WhatsAppPairRequest>(request);
  if (!body) co_return std::move(body.error());
  auto locking = s->gateway_lock.acquire();
  auto held = co_await std::move(locking);
  auto starting = s->gateway.start();
  if (auto started = co_await std::move(starting); !started) co_return error(500, started.error().message);
  co_return success();
}

base::Task<HttpResponse> whatsapp_status(State s) {
  auto locking = s->gateway_lock.acquire();
  auto held = co_await std::move(locking);
  co_return answer(200, Json{{"status", s->gateway.status().to_json()}});
}

base::Task<HttpResponse> whatsapp_disconnect(State s) {
  auto locking = s->gateway_lock.acquire();
  auto held = co_await std::move(locking);
  auto disconnecting = s->gateway.disconnect();
  co_await std::move(disconnecting);
  co_return success();
}

}  // namespace

base::Result<void> register_connections_routes(server::RouteRegistrar& routes) {
  server::ServerState& server_state = *routes.state();
  if (!server_state.connections) {
    std::shared_ptr<connect::CredentialStore> secrets = server_state.credentials;
    if (!secrets) secrets = connect::make_secret_service_store();
    server_state.connections = std::make_shared<ConnectionsRouteState>(server_state.data_dir, std::move(secrets));
  }
  const State s = server_state.connections;
  const std::pair<const char*, const char*> paths[] = {
      {"GET", "/connections"},          {"POST", "/connections/whatsapp/pair"},
      {"GET", "/connections/whatsapp/status"}, {"POST", "/connections/whatsapp/disconnect"},
      {"GET", "/connections/:id"},      {"PUT", "/connections/:id"},
      {"DELETE", "/connections/:id"},   {"POST", "/connections/:id/test"},
  };
  const server::Handler handlers[] = {
      [s](HttpRequest&) { return list_connections(s); },
      [s](HttpRequest& r) { return whatsapp_pair(s, r); },
      [s](HttpRequest&) { return whatsapp_status(s); },
      [s](HttpRequest&) { return whatsapp_disconnect(s); },
      [s](HttpRequest& r) { return get_connection(s, r); },
      [s](HttpRequest& r) { return update_connection(s, r); },
      [s](HttpRequest& r) { return delete_connection(s, r); },
      [s](HttpRequest& r) { return test_connection(s, r); },
  };
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    if (auto r = routes.add_handler(paths[i].first, paths[i].second, handlers[i]); !r) return r;
  }
  return {};
}

base::Task<void> reconnect_whatsapp(server::ServerState& state) {
  const State s = state.connections;
  if (!s) co_return;
  auto locking = s->gateway_lock.acquire();
  auto held = co_await std::move(locking);
  if (!connect::whatsapp_session_exists(s->data_dir)) co_return;
  const auto log = base::logger("glimmerbox_engine::server");
  log->info("whatsapp: found existing session, auto-reconnecting...");
  auto starting = s->gateway.start();
  if (auto started = co_await std::move(starting); !started) {
    log->warn("whatsapp: auto-reconnect failed: {}", started.error().message);
  }
}

}  // namespace glimmerbox::engine::routes
