#include "glimmerbox/engine/routes/pipe_routes.h"

#include <cctype>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/core/pipes/pipe_manager.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/pipe_types.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/local_time.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {

namespace {

using SortedJson = nlohmann::json;  // std::map objects: keys written in ascending order
using core::pipes::PipeManager;
using server::HttpRequest;
using server::HttpResponse;
using server::ServerState;

auto pipe_routes_log() { return base::logger("glimmerbox_engine::routes::pipes"); }

constexpr std::string_view kBuiltInRegistry = "https://api.glimmerbox.app";
constexpr auto kRegistryConnectTimeout = std::chrono::seconds(5);
constexpr std::size_t kRegistryMaxBytes = std::size_t{4} << 20;
// What every pipe run's token begins with, in any letter case as the permission layer reads it.
constexpr std::string_view kPipeTokenPrefix = "gb_pipe_";


HttpResponse answer(SortedJson value, unsigned status = 200) { return server::json_document_answer(status, std::move(value)); }
HttpResponse data_answer(SortedJson data) { return answer(SortedJson{{"data", std::move(data)}}); }

// The list's answer: the pipes, and the agent that runs them with why it cannot, when it cannot.
HttpResponse list_answer(const PipeManager& manager, SortedJson data) {
  SortedJson out{{"data", std::move(data)}};
  if (auto agent = manager.agent_status("pi")) out["agent"] = SortedJson::parse(agent->to_json());
  return answer(std::move(out));
}
HttpResponse pipe_success_answer() { return answer(SortedJson{{"success", true}}); }
HttpResponse error_of(std::string_view message, unsigned status = 200) {
  return answer(SortedJson{{"error", std::string(message)}}, status);
}

std::string param(const HttpRequest& request, std::string_view name) {
  auto it = request.params.find(name);
  return it == request.params.end() ? std::string() : it->second;
}

SortedJson optional_json_text(std::optional<std::string> value) {
  return value ? SortedJson(std::move(*value)) : SortedJson(nullptr);
}

SortedJson status_json(const core::pipes::PipeStatus& status) {
  SortedJson j;
  j["config"] = SortedJson::parse(core::pipes::pipe_config_to_json(status.config).dump());
  j["consecutive_failures"] = status.consecutive_failures;
  j["current_execution_id"] = status.current_execution_id ? SortedJson(*status.current_execution_id) : SortedJson(nullptr);
  j["is_running"] = status.is_running;
  j["last_error"] = optional_json_text(status.last_error);
  j["last_run"] = status.last_run ? SortedJson(core::pipes::format_run_log_time(*status.last_run)) : SortedJson(nullptr);
  j["last_success"] = status.last_success ? SortedJson(*status.last_success) : SortedJson(nullptr);
  j["load_error"] = optional_json_text(status.load_error);
  j["prompt_body"] = status.prompt_body;
  j["raw_content"] = status.raw_content;
  return j;
}

// Takes the row to move its texts (runs' output, kilobytes each) into the document.
SortedJson execution_json(db::PipeExecution e) {
  SortedJson j;
  j["duration_ms"] = e.duration_ms ? SortedJson(*e.duration_ms) : SortedJson(nullptr);
  j["error_message"] = optional_json_text(std::move(e.error_message));
  j["error_type"] = optional_json_text(e.error_type);
  j["exit_code"] = e.exit_code ? SortedJson(*e.exit_code) : SortedJson(nullptr);
  j["finished_at"] = optional_json_text(e.finished_at);
  j["id"] = e.id;
  j["model"] = optional_json_text(e.model);
  j["pid"] = e.pid ? SortedJson(*e.pid) : SortedJson(nullptr);
  j["pipe_name"] = std::move(e.pipe_name);
  j["provider"] = optional_json_text(e.provider);
  j["started_at"] = optional_json_text(e.started_at);
  j["status"] = std::move(e.status);
  j["stderr"] = std::move(e.stderr_text);
  j["stdout"] = std::move(e.stdout_text);
  j["trigger_type"] = std::move(e.trigger_type);
  return j;
}

SortedJson log_json(const core::pipes::PipeRunLog& log) {
  return SortedJson::parse(core::pipes::run_log_to_json(log).dump());
}

// The handlers below all need the manager; register_pipe_routes registers them only with one.
std::shared_ptr<PipeManager> manager_of(const std::shared_ptr<ServerState>& state) { return state->pipe_manager; }

base::Task<HttpResponse> list_pipes(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto query = read_query_request<api::ListPipesQuery>(request);
  if (!query) co_return std::move(query.error());
  auto manager = manager_of(state);
  auto reloading = manager->reload_pipes();
  if (auto reloaded = co_await std::move(reloading); !reloaded) {
    // The list still answers, with the pipes loaded before.
    pipe_routes_log()->warn("failed to reload pipes from disk: {}", reloaded.error().message);
  }
  auto listing = manager->list_pipes();
  std::vector<core::pipes::PipeStatus> pipes = co_await std::move(listing);
  // A pipe run sees its own pipe only, as GET /pipes/:id lets it: the others' prompts,
  // settings and errors are no business of its.
  if (request.pipe_permissions) {
    std::erase_if(pipes, [&](const core::pipes::PipeStatus& status) {
      return status.config.name != request.pipe_permissions->pipe_name;
    });
  }
  SortedJson data = SortedJson::array();
  if (!query->include_executions.value_or(false)) {
    for (const auto& status : pipes) data.push_back(status_json(status));
    co_return list_answer(*manager, std::move(data));
  }
  std::map<std::string, std::vector<db::PipeExecution>> recent;
  if (manager->store()) {
    auto asking = manager->store()->recent_executions_all(5);
    if (auto found = co_await std::move(asking)) recent = std::move(*found);
  }
  for (const auto& status : pipes) {
    SortedJson entry = status_json(status);
    SortedJson executions = SortedJson::array();
    if (auto it = recent.find(status.config.name); it != recent.end()) {
      for (auto& e : it->second) executions.push_back(execution_json(std::move(e)));
    }
    entry["recent_executions"] = std::move(executions);
    data.push_back(std::move(entry));
  }
  co_return list_answer(*manager, std::move(data));
}

base::Task<HttpResponse> install_pipe(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::InstallRequest>(request);
  if (!body) co_return std::move(body.error());
  auto installing = manager_of(state)->install_pipe(std::move(body->source));
  auto name = co_await std::move(installing);
  // A source refused as it stands (a folder that holds the data folder or no pipe.md, a bad
  // name, plain http) is the caller's mistake and says so by its status too, as does an
  // install of a pipe another install is writing (409).
  if (!name) {
    const base::ErrorCode code = name.error().code;
    co_return error_of(name.error().message, code == base::ErrorCode::kInvalidInput ? 400
                                             : code == base::ErrorCode::kBusy       ? 409
                                                                                    : 200);
  }
  co_return answer(SortedJson{{"name", *name}, {"success", true}});
}

base::Task<HttpResponse> get_pipe(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto getting = manager_of(state)->get_pipe(pipe_id_param(request));
  auto status = co_await std::move(getting);
  if (!status) co_return error_of(status.error().message);
  co_return data_answer(status_json(*status));
}

base::Task<HttpResponse> pipe_logs(std::shared_ptr<ServerState> state, HttpRequest& request) {
  SortedJson data = SortedJson::array();
  for (const auto& record : manager_of(state)->run_logs(pipe_id_param(request))) data.push_back(log_json(record));
  co_return data_answer(std::move(data));
}

// The answer of an action: success, or its error with `status`.
HttpResponse action_answer(const base::Result<void>& result, unsigned error_status = 200) {
  return result ? pipe_success_answer() : error_of(result.error().message, error_status);
}

base::Task<HttpResponse> delete_pipe(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto deleting = manager_of(state)->delete_pipe(pipe_id_param(request));
  co_return action_answer(co_await std::move(deleting));
}

base::Task<HttpResponse> enable_pipe(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::EnableRequest>(request);
  if (!body) co_return std::move(body.error());
  auto enabling = manager_of(state)->enable_pipe(pipe_id_param(request), body->enabled);
  co_return action_answer(co_await std::move(enabling));
}

base::Task<HttpResponse> run_pipe(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto running = manager_of(state)->run_pipe(pipe_id_param(request));
  co_return action_answer(co_await std::move(running));
}

base::Task<HttpResponse> stop_pipe(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto stopping = manager_of(state)->stop_pipe(pipe_id_param(request));
  co_return action_answer(co_await std::move(stopping));
}

base::Task<HttpResponse> update_pipe_config(std::shared_ptr<ServerState> state, HttpRequest& request) {
  // The body's content type, syntax and shape are those of every JSON body of the interface.
  auto body = read_json_request<api::ConfigUpdateRequest>(request);
  if (!body) co_return std::move(body.error());
  SortedJson changes = SortedJson::object();
  for (auto& [name, value] : body->values) changes[name] = SortedJson(std::move(value));
  auto updating = manager_of(state)->update_pipe_config(pipe_id_param(request), std::move(changes));
  co_return action_answer(co_await std::move(updating), 400);
}

base::Task<HttpResponse> pipe_executions(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto query = read_query_request<api::ExecutionsQuery>(request);
  if (!query) co_return std::move(query.error());
  std::int32_t limit = query->limit.value_or(20);
  if (limit > 100) limit = 100;
  auto manager = manager_of(state);
  if (!manager->store()) co_return data_answer(SortedJson::array());
  auto asking = manager->store()->get_executions(pipe_id_param(request), limit);
  auto rows = co_await std::move(asking);
  if (!rows) co_return error_of(rows.error().message);
  SortedJson data = SortedJson::array();
  for (auto& e : *rows) data.push_back(execution_json(std::move(e)));
  co_return data_answer(std::move(data));
}

base::Task<HttpResponse> clear_pipe_history(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto clearing = manager_of(state)->clear_history(pipe_id_param(request));
  co_return action_answer(co_await std::move(clearing));
}

// ---- The pipe store: forwarded to the registry ------------------------------------------------

// The caller's registry token: "Bearer <token>" from the first authorization header, when it is
// visible ASCII and tabs. A pipe run's token is a credential of this machine for one run and
// never leaves it: such a request goes to the registry without a token, as an anonymous caller's
// would (the routes that need one then answer that authorization is required).
std::optional<std::string> bearer_token(const HttpRequest& request) {
  if (request.pipe_permissions) return std::nullopt;
  const auto value = request.headers.get("authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  if (!value->starts_with("Bearer ")) return std::nullopt;
  if (base::ascii_lower(*value).find(kPipeTokenPrefix) != std::string::npos) return std::nullopt;
  return std::string(value->substr(7));
}

std::string percent_encode(std::string_view text, bool form) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The store routes' one client, made at the first store request and kept for the process, so
// that requests to the registry reuse their connections (at most 4 idle ones stay open).
base::HttpClient& store_http_client() {
  static base::HttpClient client(4);
  return client;
}

// One request to the registry on the blocking pool: its JSON value, or the refusal to answer.
// The caller's token goes along only where it cannot be read on the way: over https, or to
// this machine.
base::Task<std::expected<SortedJson, HttpResponse>> fetch_json(std::chrono::milliseconds timeout, std::string method,
                                                         std::string url, std::optional<std::string> token,
                                                         std::optional<std::string> json_body) {
  base::HttpRequest outgoing;
  outgoing.method = std::move(method);
  outgoing.url = std::move(url);
  outgoing.timeout = timeout;
  outgoing.connect_timeout = kRegistryConnectTimeout;
  outgoing.max_response_bytes = kRegistryMaxBytes;
  if (token) {
    if (!outgoing.url.starts_with("https://") && !core::pipes::is_loopback_url(outgoing.url)) {
      co_return std::unexpected(error_of("refusing to send credentials to the registry over plain http"));
    }
    outgoing.headers.push_back({"Authorization", "Bearer " + *token});
  }
  if (json_body) outgoing.body = base::JsonBody{std::move(*json_body)};
  auto sending = base::spawn_blocking([outgoing] { return store_http_client().send(outgoing); });
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(error_of("failed to reach registry: " + response.error().message));
  try {
    co_return SortedJson::parse(response->body);
  } catch (const SortedJson::parse_error& e) {
    // The reader's own description, as the registry's callers are told it.
    co_return std::unexpected(error_of(std::string("failed to parse registry response: ") + e.what()));
  }
}

// The registry's answer passed back as the same JSON value (keys sorted), whatever its status.
base::Task<HttpResponse> forward(std::chrono::milliseconds timeout, std::string method, std::string url,
                                 std::optional<std::string> token, std::optional<std::string> json_body) {
  auto fetching = fetch_json(timeout, std::move(method), std::move(url), std::move(token), std::move(json_body));
  auto value = co_await std::move(fetching);
  if (!value) co_return std::move(value.error());
  co_return answer(std::move(*value));
}

std::string store_url(std::string_view suffix) { return pipe_registry_base_url() + "/api/pipes/store" + std::string(suffix); }

base::Task<HttpResponse> store_search(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto query = read_query_request<api::StoreSearchQuery>(request);
  if (!query) co_return std::move(query.error());
  std::string pairs;
  auto add = [&pairs](std::string_view key, const std::string& value) {
    pairs += (pairs.empty() ? "?" : "&") + std::string(key) + "=" + percent_encode(value, true);
  };
  if (query->q) add("q", *query->q);
  if (query->category) add("category", *query->category);
  if (query->sort) add("sort", *query->sort);
  if (query->limit) add("limit", std::to_string(*query->limit));
  if (query->offset) add("offset", std::to_string(*query->offset));
  auto forwarding = forward(state->pipe_registry_timeout, "GET", store_url(pairs), std::nullopt, std::nullopt);
  co_return co_await std::move(forwarding);
}

base::Task<HttpResponse> store_publish(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::StorePublishRequest>(request);
  if (!body) co_return std::move(body.error());
  auto token = bearer_token(request);
  if (!token) co_return error_of("authorization required");
  SortedJson out{{"source_md", body->source_md},          {"title", body->title},
           {"description", body->description},      {"icon", optional_json_text(body->icon)},
           {"category", optional_json_text(body->category)}, {"readme_md", optional_json_text(body->readme_md)}};
  auto forwarding = forward(state->pipe_registry_timeout, "POST", store_url("/publish"), token, out.dump());
  co_return co_await std::move(forwarding);
}

base::Task<HttpResponse> store_detail(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto forwarding = forward(state->pipe_registry_timeout, "GET", store_url("/" + percent_encode(param(request, "slug"), false)),
                            bearer_token(request), std::nullopt);
  co_return co_await std::move(forwarding);
}

base::Task<HttpResponse> store_unpublish(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto token = bearer_token(request);
  if (!token) co_return error_of("authorization required");
  auto forwarding = forward(state->pipe_registry_timeout, "DELETE", store_url("/" + percent_encode(param(request, "slug"), false)),
                            token, std::nullopt);
  co_return co_await std::move(forwarding);
}

base::Task<HttpResponse> store_review(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::StoreReviewRequest>(request);
  if (!body) co_return std::move(body.error());
  auto token = bearer_token(request);
  if (!token) co_return error_of("authorization required");
  nlohmann::ordered_json out;
  out["comment"] = body->comment ? nlohmann::ordered_json(*body->comment) : nlohmann::ordered_json(nullptr);
  out["rating"] = body->rating;
  auto forwarding = forward(state->pipe_registry_timeout, "POST",
                            store_url("/" + percent_encode(param(request, "slug"), false) + "/review"), token, out.dump());
  co_return co_await std::move(forwarding);
}

// Installs the registry entry's pipe: its source_md is either the pipe.md text itself or an
// address to download it from; it is never taken as a local path.
base::Task<HttpResponse> store_install(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::StoreInstallRequest>(request);
  if (!body) co_return std::move(body.error());
  const std::string slug_path = "/" + percent_encode(body->slug, false);
  auto fetching = fetch_json(state->pipe_registry_timeout, "GET", store_url(slug_path), std::nullopt, std::nullopt);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::move(fetched.error());
  const SortedJson& entry = *fetched;
  std::optional<std::string> source;
  if (entry.is_object() && entry.contains("source_md") && entry["source_md"].is_string()) {
    source = entry["source_md"].get<std::string>();
  } else if (entry.is_object() && entry.contains("data") && entry["data"].is_object() &&
             entry["data"].contains("source_md") && entry["data"]["source_md"].is_string()) {
    source = entry["data"]["source_md"].get<std::string>();
  }
  if (!source) co_return error_of("pipe not found or missing source_md");
  auto manager = manager_of(state);
  base::Result<std::string> name;
  if (source->starts_with("http://") || source->starts_with("https://")) {
    auto installing = manager->install_pipe(*source);
    name = co_await std::move(installing);
  } else {
    auto installing = manager->install_pipe_text(body->slug, *source);
    name = co_await std::move(installing);
  }
  // A registry entry that is not a pipe (or a bad name) refuses the install as a folder
  // without a valid pipe.md does: with a 4xx and the reason, nothing written.
  if (!name) {
    co_return error_of("failed to install pipe: " + name.error().message,
                       name.error().code == base::ErrorCode::kInvalidInput ? 400 : 200);
  }
  auto notifying = fetch_json(state->pipe_registry_timeout, "POST", store_url(slug_path + "/install"), std::nullopt,
                              std::nullopt);
  (void)co_await std::move(notifying);
  co_return answer(SortedJson{{"name", *name}, {"slug", body->slug}, {"success", true}});
}

}  // namespace

std::string pipe_registry_base_url() {
  const char* value = std::getenv("GLIMMERBOX_API_BASE_URL");
  if (value && base::is_valid_utf8(value)) return value;
  return std::string(kBuiltInRegistry);
}

base::Result<void> register_pipe_routes(server::RouteRegistrar& routes) {
  if (!routes.state()->pipe_manager) return {};
  const std::pair<std::pair<std::string_view, std::string_view>,
                  base::Task<HttpResponse> (*)(std::shared_ptr<ServerState>, HttpRequest&)>
      table[] = {
          {{"GET", "/pipes"}, list_pipes},
          {{"POST", "/pipes/install"}, install_pipe},
          {{"GET", "/pipes/:id"}, get_pipe},
          {{"DELETE", "/pipes/:id"}, delete_pipe},
          {{"POST", "/pipes/:id/enable"}, enable_pipe},
          {{"POST", "/pipes/:id/run"}, run_pipe},
          {{"GET", "/pipes/:id/logs"}, pipe_logs},
          {{"POST", "/pipes/:id/config"}, update_pipe_config},
          {{"POST", "/pipes/:id/stop"}, stop_pipe},
          {{"GET", "/pipes/:id/executions"}, pipe_executions},
          {{"DELETE", "/pipes/:id/history"}, clear_pipe_history},
          {{"GET", "/pipes/store"}, store_search},
          {{"POST", "/pipes/store/publish"}, store_publish},
          {{"POST", "/pipes/store/install"}, store_install},
          {{"GET", "/pipes/store/:slug"}, store_detail},
          {{"DELETE", "/pipes/store/:slug"}, store_unpublish},
          {{"POST", "/pipes/store/:slug/review"}, store_review},
      };
  for (const auto& [route, handler] : table) {
    if (auto r = routes.add(route.first, route.second, handler); !r) return r;
  }
  return {};
}

}  // namespace glimmerbox::engine::routes
