// The companion server's requests mapped to answers, without the socket.

#include <algorithm>
#include <cctype>

#include "glimmerbox/app/companion_server.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/local_origin.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/percent_decode.h"
#include "glimmerbox/base/refusal_log.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/base/uuid.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/xdg_entries.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kCompanionRoutesLogTarget = "brindlewood::server";

// Refused requests, logged within a budget: a page can send them in a loop.
base::RefusalLog& refusals() {
  static base::RefusalLog log{std::string(kCompanionRoutesLogTarget)};
  return log;
}

using base::is_allowed_origin;
using base::is_loopback_host;

// "scheme://authority" of an address (what a Referer says of the page that sent it).
std::string_view origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  const std::size_t end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end);
}

// Whether a browser says the request comes from a page of another site: an Origin or Referer
// that is not a loopback page or ours, or Sec-Fetch-Site "cross-site" with neither of them to
// name an initiator of ours. A page elsewhere could otherwise load /app-icon pictures and tell
// from their sizes which programs the user has installed. Native clients send none of these.
bool from_another_site(const CompanionRequest& request) {
  if (auto origin = request.header("origin")) return !is_allowed_origin(*origin);
  if (auto referer = request.header("referer")) return !is_allowed_origin(origin_of(*referer));
  const std::optional<std::string> site = request.header("sec-fetch-site");
  return site && base::ascii_lower(*site) == "cross-site";
}

// The engine's rule for requests that may change something: a foreign Origin, or without one
// "Sec-Fetch-Site: cross-site".
bool is_foreign_page(const CompanionRequest& request) {
  return base::is_foreign_page_request(request.header("origin"), request.header("sec-fetch-site"));
}

void add_cors(const CompanionRequest& request, CompanionResponse& response) {
  response.headers.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
  if (auto origin = request.header("origin"); origin && is_allowed_origin(*origin)) {
    response.headers.emplace_back("access-control-allow-origin", *origin);
  }
}

CompanionResponse text(int status, std::string body) {
  CompanionResponse response{status, {}, std::move(body)};
  if (!response.body.empty()) response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  return response;
}

bool is_json_content_type(std::optional<std::string> value) {
  if (!value) return false;
  std::string type = base::ascii_lower(*value);
  type = type.substr(0, type.find(';'));
  type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

using Json = nlohmann::ordered_json;

struct NotificationPayload {
  std::string title;
  std::string body;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::uint64_t> auto_dismiss_ms;
  std::optional<std::uint64_t> timeout;
  std::optional<Json> actions;  // missing: none; null is refused below
  static constexpr auto json_fields = std::make_tuple(
      glimmerbox::base::json_field("title", &NotificationPayload::title),
      glimmerbox::base::json_field("body", &NotificationPayload::body),
      glimmerbox::base::json_field("id", &NotificationPayload::id),
      glimmerbox::base::json_field("type", &NotificationPayload::type),
      glimmerbox::base::json_field("autoDismissMs", &NotificationPayload::auto_dismiss_ms),
      glimmerbox::base::json_field("timeout", &NotificationPayload::timeout),
      glimmerbox::base::json_field("actions", &NotificationPayload::actions));
};

struct InboxMessageAction {
  std::string label;
  std::string action;
  std::uint16_t port = 0;
  static constexpr auto json_fields = std::make_tuple(glimmerbox::base::json_field("label", &InboxMessageAction::label),
                                                      glimmerbox::base::json_field("action", &InboxMessageAction::action),
                                                      glimmerbox::base::json_field("port", &InboxMessageAction::port));
};

struct InboxMessagePayload {
  std::string title;
  std::string body;
  std::string type;
  std::optional<std::vector<InboxMessageAction>> actions;
  std::optional<std::uint16_t> action_server_port;
  static constexpr auto json_fields = std::make_tuple(
      glimmerbox::base::json_field("title", &InboxMessagePayload::title),
      glimmerbox::base::json_field("body", &InboxMessagePayload::body),
      glimmerbox::base::json_field("type", &InboxMessagePayload::type),
      glimmerbox::base::json_field("actions", &InboxMessagePayload::actions),
      glimmerbox::base::json_field("action_server_port", &InboxMessagePayload::action_server_port));
};

struct LogEntry {
  std::string pipe_id;
  std::string level;
  std::string message;
  std::string timestamp;
  static constexpr auto json_fields = std::make_tuple(glimmerbox::base::json_field("pipe_id", &LogEntry::pipe_id),
                                                      glimmerbox::base::json_field("level", &LogEntry::level),
                                                      glimmerbox::base::json_field("message", &LogEntry::message),
                                                      glimmerbox::base::json_field("timestamp", &LogEntry::timestamp));
};

struct WindowSizePayload {
  std::string title;
  double width = 0;
  double height = 0;
  static constexpr auto json_fields = std::make_tuple(glimmerbox::base::json_field("title", &WindowSizePayload::title),
                                                      glimmerbox::base::json_field("width", &WindowSizePayload::width),
                                                      glimmerbox::base::json_field("height", &WindowSizePayload::height));
};

CompanionResponse success(int status, std::string_view message) {
  return CompanionResponse{status, {{"content-type", "application/json"}},
                           base::dump_json(Json{{"success", true}, {"message", std::string(message)}})};
}

// The body as a T, or the refusal: 415 without a JSON type, 400 for malformed JSON, 422 for the
// wrong shape (a key given twice included).
template <class T>
std::expected<T, CompanionResponse> read_body(const CompanionRequest& request) {
  if (!is_json_content_type(request.header("content-type"))) {
    return std::unexpected(text(415, "Expected request with `Content-Type: application/json`"));
  }
  base::Result<base::JsonDocument> document = base::parse_json_strict(request.body);
  // A key given twice is well-formed JSON of the wrong shape for a record, not a syntax error.
  if (!document && document.error().message.starts_with("duplicate field `")) {
    return std::unexpected(text(422, "Failed to deserialize the JSON body into the target type: " + document.error().message));
  }
  if (!document) return std::unexpected(text(400, "Failed to parse the request body as JSON: " + document.error().message));
  base::Result<T> payload = base::read_json<T>(*document);
  if (!payload) {
    return std::unexpected(text(422, "Failed to deserialize the JSON body into the target type: " + payload.error().message));
  }
  return std::move(*payload);
}

CompanionResponse focus(const CompanionRequest& request, const CompanionHandlers& handlers) {
  // A web page may not hand the application arguments or links.
  if (request.header("origin")) return text(403, "");
  auto payload = read_body<FocusPayload>(request);
  if (!payload) return payload.error();
  base::logger(kCompanionRoutesLogTarget)->info("Received focus request from second instance: {} args, deep link: {}",
                                 payload->args.size(), payload->deep_link_url ? "yes" : "no");
  if (handlers.focus) handlers.focus(std::move(*payload));
  return success(200, "Window focused successfully");
}

CompanionResponse notify(const CompanionRequest& request, const CompanionHandlers& handlers) {
  auto payload = read_body<NotificationPayload>(request);
  if (!payload) return payload.error();
  // `actions` may be missing, but when given it is a list (null included in the refusal).
  const Json raw = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (raw.is_object() && raw.contains("actions") && !raw["actions"].is_array()) {
    return text(422, "Failed to deserialize the JSON body into the target type: actions: " +
                         base::json_invalid_type(raw["actions"], "a sequence"));
  }
  Json message = Json::object();
  message["id"] = payload->id.value_or(base::random_uuid_v4());
  message["type"] = payload->type.value_or("pipe");
  message["title"] = payload->title;
  message["body"] = payload->body;
  message["actions"] = payload->actions.value_or(Json::array());
  message["autoDismissMs"] = payload->auto_dismiss_ms.value_or(payload->timeout.value_or(20000));
  base::logger(kCompanionRoutesLogTarget)->info("Received notification request: {}", page_log_text(payload->title));
  base::Result<void> shown =
      handlers.notify ? handlers.notify(base::dump_json(message)) : base::fail(base::ErrorCode::kUnavailable, "no notification panel");
  if (!shown) {
    base::logger(kCompanionRoutesLogTarget)->error("Failed to show notification panel: {}", shown.error().message);
    return text(500, "Failed to show notification: " + shown.error().message);
  }
  base::logger(kCompanionRoutesLogTarget)->info("Notification panel shown");
  return success(200, "Notification sent successfully");
}

CompanionResponse inbox(const CompanionRequest& request, const CompanionHandlers& handlers) {
  auto payload = read_body<InboxMessagePayload>(request);
  if (!payload) return payload.error();
  // As for notifications, the message is named by its title: its body stays out of the log.
  const auto log = base::logger(kCompanionRoutesLogTarget);
  log->info("received inbox message request: {}", page_log_text(payload->title));
  if (!handlers.emit) {
    log->error("failed to send inbox message: no pages");
    return text(500, "failed to send inbox message: no pages");
  }
  Json event = Json::object();
  event["title"] = payload->title;
  event["body"] = payload->body;
  event["type"] = payload->type;
  event["actions"] = payload->actions ? base::write_json(*payload->actions) : Json();
  event["action_server_port"] = payload->action_server_port ? Json(*payload->action_server_port) : Json();
  handlers.emit("inbox-message-received", base::dump_json(event));
  log->info("inbox message sent: ()");
  return success(200, "inbox message sent successfully");
}

CompanionResponse log_entry(const CompanionRequest& request, const CompanionHandlers& handlers) {
  auto payload = read_body<LogEntry>(request);
  if (!payload) return payload.error();
  const auto log = base::logger(kCompanionRoutesLogTarget);
  if (!handlers.emit) {
    log->error("Failed to send log message: no pages");
    return text(500, "Failed to send log message: no pages");
  }
  handlers.emit("log-message", base::dump_json(base::write_json(*payload)));
  log->info("Log message sent: ()");
  return success(200, "Log message sent successfully");
}

CompanionResponse auth(const CompanionRequest& request, const CompanionHandlers& handlers) {
  // A web page may not sign the user in or out.
  if (request.header("origin")) return text(403, "");
  auto payload = read_body<AuthPayload>(request);
  if (!payload) return payload.error();
  // The token is never logged.
  base::logger(kCompanionRoutesLogTarget)->info("received auth data: token {}", payload->token ? "given" : "absent");
  if (!handlers.sign_in) return text(500, "failed to save auth data");
  handlers.sign_in(std::move(*payload));
  return success(202, "auth data held until the user confirms it");
}

CompanionResponse window_size(const CompanionRequest& request, const CompanionHandlers& handlers) {
  auto payload = read_body<WindowSizePayload>(request);
  if (!payload) return payload.error();
  const std::optional<base::Result<void>> resized =
      handlers.resize ? handlers.resize(payload->title, payload->width, payload->height) : std::nullopt;
  if (!resized) return text(404, "window with title '" + payload->title + "' not found");
  if (!*resized) {
    base::logger(kCompanionRoutesLogTarget)->error("failed to set window size: {}", resized->error().message);
    return text(500, "failed to set window size: " + resized->error().message);
  }
  return success(200, "window size updated successfully");
}

CompanionResponse app_icon(std::string_view query, const CompanionHandlers& handlers) {
  if (!handlers.icons) return text(404, "");
  auto parsed = parse_app_icon_query(query);
  if (!parsed) return text(400, "Failed to deserialize query string: " + parsed.error());
  AppIconService::Answer answer = handlers.icons->icon(parsed->name, parsed->path);
  return CompanionResponse{200, {{"content-type", "image/png"}, {"cache-control", answer.cache_control}}, std::move(answer.png)};
}

}  // namespace

std::optional<std::string> CompanionRequest::header(std::string_view name) const {
  const std::string wanted = base::ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (base::ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::expected<AppIconQuery, std::string> parse_app_icon_query(std::string_view query) {
  std::optional<std::string> name;
  std::optional<std::string> path;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = base::percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : base::percent_decode(pair.substr(eq + 1), true);
    std::optional<std::string>* field = key == "name" ? &name : key == "path" ? &path : nullptr;
    if (field == nullptr) continue;
    if (*field) return std::unexpected("duplicate field `" + key + "`");
    *field = std::move(value);
  }
  if (!name) return std::unexpected(std::string("missing field `name`"));
  return AppIconQuery{std::move(*name), std::move(path)};
}

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The onboarding's welcome page, one of our packed pages, for the user's browser: plain HTML
// without scripts, so it is served with a policy that runs none, and that no other page may
// show inside a frame of its own (where it could be dressed up to make the user click the
// link that completes the onboarding). It names the engine's address, and its link back
// carries the visit's key only when the request did: no other page learns the key (a page of
// another site may request the page, but not read it).
CompanionResponse welcome_page(const CompanionRequest& request, std::string_view query, const CompanionHandlers& handlers) {
  if (request.method != "GET" && request.method != "HEAD") return text(405, "");
  std::optional<Asset> page = handlers.pages ? handlers.pages->find("welcome.html") : std::nullopt;
  // A lookup falls back to the index page; only the welcome page itself is served here.
  if (!page || page->body.find(R"(<meta name="glimmerbox-page" content="welcome">)") == std::string::npos) {
    return text(404, "");
  }
  const std::optional<std::string> key = base::query_value(query, kWelcomeVisitParam);
  const bool visit = key && handlers.welcome_visits && handlers.welcome_visits->current(*key);
  std::string back_link = std::string(kLinkScheme) + "://" + std::string(kReadCompleteLinkHost);
  if (visit) back_link += "?" + std::string(kWelcomeVisitParam) + "=" + base::percent_encode(*key);
  const std::uint16_t engine_port = handlers.engine_port ? handlers.engine_port() : 3030;
  std::string body = replace_all(std::move(page->body), "{{back_link}}", back_link);
  body = replace_all(std::move(body), "{{engine_address}}", "localhost:" + std::to_string(engine_port));
  CompanionResponse response{200, {}, request.method == "HEAD" ? std::string() : std::move(body)};
  // The onboarding's reading step learns that a browser really shows the page it opened (it
  // minimises its window only then): a launcher that ran and a browser that quit at once look
  // alike otherwise. Requests without the visit's key are not that page.
  if (request.method == "GET" && handlers.emit && visit) handlers.emit("welcome-page-opened", "null");
  response.headers.emplace_back("content-type", "text/html; charset=utf-8");
  response.headers.emplace_back("content-security-policy",
                                "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'");
  response.headers.emplace_back("x-content-type-options", "nosniff");
  response.headers.emplace_back("cache-control", "no-store");
  return response;
}

CompanionResponse route_companion_request(const CompanionRequest& request, const CompanionHandlers& handlers) {
  CompanionResponse response;
  const std::string_view target = request.target;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const std::optional<std::string> host = request.header("host");
  if (host && !is_loopback_host(*host)) {
    refusals().refused("request whose Host is not a loopback name", *host, request.method + " " + std::string(path));
    response = text(403, "");  // a page that reached us under a foreign name
  } else if (path == "/welcome") {
    response = welcome_page(request, query, handlers);
  } else if (path != "/focus" && path != "/app-icon" && path != "/notify" && path != "/inbox" && path != "/log" &&
             path != "/auth" && path != "/window-size") {
    response = text(404, "");
  } else if (!base::is_read_method(request.method) && is_foreign_page(request)) {
    // A page of another site can send a simple POST without a preflight; CORS only hides the
    // answer from it, so the route would still act. Local programs send no Origin.
    refusals().refused("cross-site request", request.header("origin").value_or("a page sending Sec-Fetch-Site: cross-site"),
                       request.method + " " + std::string(path));
    response = text(403, "");
  } else if (request.method == "OPTIONS") {
    response = text(200, "");
    if (auto origin = request.header("origin"); origin && is_allowed_origin(*origin)) {
      response.headers.emplace_back("access-control-allow-methods", "GET,POST,OPTIONS");
      response.headers.emplace_back("access-control-allow-headers", "*");
    }
  } else if (path != "/app-icon") {
    if (request.method != "POST") {
      response = text(405, "");
    } else if (path == "/focus") {
      response = focus(request, handlers);
    } else if (path == "/notify") {
      response = notify(request, handlers);
    } else if (path == "/inbox") {
      response = inbox(request, handlers);
    } else if (path == "/log") {
      response = log_entry(request, handlers);
    } else if (path == "/auth") {
      response = auth(request, handlers);
    } else {
      response = window_size(request, handlers);
    }
  } else {
    if (request.method != "GET") {
      response = text(405, "");
    } else if (from_another_site(request)) {
      const std::optional<std::string> origin = request.header("origin");
      const std::optional<std::string> referer = request.header("referer");
      refusals().refused("app icon asked for by a page of another site",
                         origin    ? *origin
                         : referer ? std::string(origin_of(*referer))
                                   : std::string("a page sending Sec-Fetch-Site: cross-site"),
                         request.method + " " + std::string(path));
      response = text(403, "");
    } else {
      response = app_icon(query, handlers);
    }
  }
  add_cors(request, response);
  return response;
}

}  // namespace glimmerbox::app
