// The companion server's requests mapped to answers, without the socket.

#include <algorithm>
#include <cctype>

#include "glimmerbox/app/companion_server.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/percent_decode.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kLogTarget = "brindlewood::server";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "localhost", "127.0.0.1" or "[::1]", with or without a port.
bool is_loopback_host(std::string_view host) {
  std::string h = lower_ascii(host);
  if (h.starts_with("[::1]")) return h.size() == 5 || h[5] == ':';
  if (const auto colon = h.rfind(':'); colon != std::string::npos) {
    const std::string_view port = std::string_view(h).substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    h.resize(colon);
  }
  return h == "localhost" || h == "127.0.0.1";
}

// Origins that may read our answers: loopback pages and the application's own scheme.
bool is_allowed_origin(std::string_view origin) {
  const std::string o = lower_ascii(origin);
  if (o == "app://localhost") return true;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (o.starts_with(scheme)) return is_loopback_host(std::string_view(o).substr(scheme.size()));
  }
  return false;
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
  std::string type = lower_ascii(*value);
  type = type.substr(0, type.find(';'));
  type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

CompanionResponse focus(const CompanionRequest& request, const CompanionHandlers& handlers) {
  // A web page may not hand the application arguments or links.
  if (request.header("origin")) return text(403, "");
  if (!is_json_content_type(request.header("content-type"))) {
    return text(415, "Expected request with `Content-Type: application/json`");
  }
  base::Result<base::JsonDocument> document = base::parse_json_strict(request.body);
  if (!document) return text(400, "Failed to parse the request body as JSON: " + document.error().message);
  base::Result<FocusPayload> payload = base::read_json<FocusPayload>(*document);
  if (!payload) return text(422, "Failed to deserialize the JSON body into the target type: " + payload.error().message);
  base::logger(kLogTarget)->info("Received focus request from second instance: {} args, deep link: {}",
                                 payload->args.size(), payload->deep_link_url ? "yes" : "no");
  if (handlers.focus) handlers.focus(std::move(*payload));
  return text(200, "Window focused successfully");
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
  const std::string wanted = lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (lower_ascii(key) == wanted) return value;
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

CompanionResponse route_companion_request(const CompanionRequest& request, const CompanionHandlers& handlers) {
  CompanionResponse response;
  const std::string_view target = request.target;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const std::optional<std::string> host = request.header("host");
  if (host && !is_loopback_host(*host)) {
    response = text(403, "");  // a page that reached us under a foreign name
  } else if (path != "/focus" && path != "/app-icon") {
    response = text(404, "");
  } else if (request.method == "OPTIONS") {
    response = text(200, "");
    if (auto origin = request.header("origin"); origin && is_allowed_origin(*origin)) {
      response.headers.emplace_back("access-control-allow-methods", "GET,POST,OPTIONS");
      response.headers.emplace_back("access-control-allow-headers", "*");
    }
  } else if (path == "/focus") {
    response = request.method == "POST" ? focus(request, handlers) : text(405, "");
  } else {
    response = request.method == "GET" ? app_icon(query, handlers) : text(405, "");
  }
  add_cors(request, response);
  return response;
}

}  // namespace glimmerbox::app
