// The ChatGPT sign-in (OAuth with PKCE on a loopback redirect), its token file and the five
// model-login commands.
//
// The listener serves exactly one connection: the browser's redirect. Whatever arrives first
// (a favicon request, a probe) decides the attempt, so a request without the code or with a
// state other than the one sent ends it without saving anything.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/app/model_login.h"
#include "glimmerbox/app/service_endpoints.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/percent_decode.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/base/uuid.h"
#include "glimmerbox/core/agents/chat_sessions.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kScope = "openid profile email offline_access";
constexpr std::string_view kTokenFile = "chatgpt-oauth.json";
constexpr std::string_view kSuccessPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Login successful</title></head>"
    "<body style=\"font-family:system-ui;text-align:center;padding:60px\"><h2>Login successful!</h2>"
    "<p>You can close this tab and return to glimmerbox.</p><script>window.close()</script></body></html>";

auto login_log() { return base::logger("brindlewood::chatgpt_oauth"); }

std::string setting(std::string_view given, const char* variable, std::string_view fallback) {
  if (!given.empty()) return std::string(given);
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

struct Provider {
  std::string issuer;
  std::string api_base;
  std::string client_id;
};

// The addresses and the client id, checked before anything is sent: tokens and codes travel
// only to https addresses (or to this machine).
std::expected<Provider, std::string> provider(const ModelLoginServices& s) {
  Provider p{setting(s.issuer, "GLIMMERBOX_CHATGPT_ISSUER", "https://auth.openai.com"),
             setting(s.api_base, "GLIMMERBOX_CHATGPT_API_BASE", "https://api.openai.com"),
             setting(s.client_id, "GLIMMERBOX_CHATGPT_CLIENT_ID", "")};
  while (p.issuer.ends_with('/')) p.issuer.pop_back();
  while (p.api_base.ends_with('/')) p.api_base.pop_back();
  if (p.client_id.empty()) {
    return std::unexpected(std::string("ChatGPT sign-in is not configured: set GLIMMERBOX_CHATGPT_CLIENT_ID"));
  }
  for (const std::string* url : {&p.issuer, &p.api_base}) {
    if (!secure_or_loopback(*url)) return std::unexpected("the ChatGPT address must be https: " + *url);
  }
  return p;
}

std::uint64_t unix_now_secs() {
  const std::time_t now = std::time(nullptr);
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

base::Result<base::HttpResponse> send(base::HttpRequest request, std::chrono::milliseconds timeout) {
  request.connect_timeout = std::min<std::chrono::milliseconds>(timeout, 10s);
  request.timeout = timeout;
  return base::HttpClient().send(request);
}

// "expires_in" when it is a non-negative integer, else an hour.
std::uint64_t expires_in(const Json& body) {
  auto it = body.find("expires_in");
  if (it != body.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
    return it->get<std::uint64_t>();
  }
  return 3600;
}

std::string random_hex32() {
  std::string uuid = base::random_uuid_v4();
  std::erase(uuid, '-');
  return uuid;
}


// One listening socket on 127.0.0.1, closed with the object.
class Listener {
 public:
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, std::string> bind_to(std::uint16_t port) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
      std::string cause = std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return std::unexpected(std::move(cause));
    }
    return {};
  }
  std::expected<std::uint16_t, std::string> port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    return ntohs(address.sin_port);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class Wait { kReady, kTimedOut, kFailed };
Wait wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (n > 0) return Wait::kReady;
    if (n < 0 && errno != EINTR) return Wait::kFailed;
  }
}

// The code of the one callback request, or the failure of the attempt.
std::expected<std::string, std::string> await_callback(const Listener& listener, const std::string& state,
                                                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string timed_out = "OAuth login timed out (" + std::to_string(limit.count() / 1000) + "s)";
  const auto callback_error = [](const std::string& detail) { return std::unexpected("OAuth callback error: " + detail); };
  Wait waited = wait_readable(listener.fd(), deadline);
  if (waited == Wait::kTimedOut) return std::unexpected(timed_out);
  const int client = waited == Wait::kReady ? ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (client < 0) return callback_error(std::string("failed to accept connection: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{client};
  waited = wait_readable(client, deadline);
  if (waited == Wait::kTimedOut) return std::unexpected(timed_out);
  char buffer[4096];
  const ssize_t got = waited == Wait::kReady ? ::recv(client, buffer, sizeof buffer, 0) : -1;
  if (got < 0) return callback_error(std::string("failed to read request: ") + std::strerror(errno));
  const std::string text = base::utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(got)));
  std::istringstream first_line(text.substr(0, text.find('\n')));
  std::string method;
  std::string target;
  first_line >> method >> target;
  if (target.empty() || target.front() != '/') return callback_error("malformed callback request");
  const std::size_t question = target.find('?');
  const std::string_view query =
      question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1);
  std::optional<std::string> code = base::query_value(query.substr(0, query.find('#')), "code");
  if (!code) return callback_error("no authorization code in callback");
  if (base::query_value(query.substr(0, query.find('#')), "state") != state) {
    return callback_error("state mismatch in callback");
  }
  (void)::send(client, kSuccessPage.data(), kSuccessPage.size(), MSG_NOSIGNAL);  // the browser's page only
  return *code;
}

// The members every token answer shares; `need_refresh` for the code exchange.
std::expected<OAuthTokens, std::string> read_token_answer(const std::string& body, std::string_view what,
                                                          std::optional<std::string> old_refresh) {
  Json json;
  try {
    json = Json::parse(body);
  } catch (const Json::exception& e) {
    return std::unexpected("failed to parse " + std::string(what) + " response: " + e.what());
  }
  if (!json.is_object() || !json.contains("access_token") || !json["access_token"].is_string()) {
    return std::unexpected("no access_token in " + std::string(what) + " response");
  }
  OAuthTokens tokens;
  tokens.access_token = json["access_token"].get<std::string>();
  if (json.contains("refresh_token") && json["refresh_token"].is_string()) {
    tokens.refresh_token = json["refresh_token"].get<std::string>();
  } else if (old_refresh) {
    tokens.refresh_token = std::move(*old_refresh);
  } else {
    return std::unexpected("no refresh_token in " + std::string(what) + " response");
  }
  tokens.expires_at = unix_now_secs() + expires_in(json);
  return tokens;
}

std::string status_and_body(const base::HttpResponse& answer) {
  return "(" + base::http_status_text(answer.status) + "): " + answer.body;
}

bool answered_ok(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return encoded;
}

std::expected<std::filesystem::path, std::string> oauth_tokens_path(const ModelLoginServices& services) {
  const std::filesystem::path dir = services.data_dir ? services.data_dir() : default_data_dir();
  if (auto made = base::create_private_dir(dir); !made) {
    return std::unexpected("failed to create .brindlewood dir: " + made.error().message);
  }
  return dir / kTokenFile;
}

std::optional<OAuthTokens> load_oauth_tokens(const ModelLoginServices& services) {
  const std::filesystem::path dir = services.data_dir ? services.data_dir() : default_data_dir();
  std::ifstream in(dir / kTokenFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  base::Result<base::JsonDocument> doc = base::parse_json_strict(text.str());
  if (!doc) return std::nullopt;
  const Json& json = doc->value();
  Json access;
  Json refresh;
  Json expires;
  if (json.is_object()) {
    access = json.value("access_token", Json());
    refresh = json.value("refresh_token", Json());
    expires = json.value("expires_at", Json());
  } else if (json.is_array() && json.size() == 3) {
    access = json[0];
    refresh = json[1];
    expires = json[2];
  } else {
    return std::nullopt;
  }
  if (!access.is_string() || !refresh.is_string()) return std::nullopt;
  OAuthTokens tokens{access.get<std::string>(), refresh.get<std::string>(), std::nullopt};
  if (expires.is_number_integer() && (expires.is_number_unsigned() || expires.get<std::int64_t>() >= 0)) {
    tokens.expires_at = expires.get<std::uint64_t>();
  } else if (!expires.is_null()) {
    return std::nullopt;
  }
  return tokens;
}

std::expected<void, std::string> save_oauth_tokens(const ModelLoginServices& services, const OAuthTokens& tokens) {
  auto path = oauth_tokens_path(services);
  if (!path) return std::unexpected(path.error());
  Json json{{"access_token", tokens.access_token},
            {"refresh_token", tokens.refresh_token},
            {"expires_at", tokens.expires_at ? Json(*tokens.expires_at) : Json()}};
  // The pipes and the agent read the file while it is replaced: through .tmp and rename, 0600.
  if (auto written = base::replace_file(*path, base::dump_json(json, 2), 0600); !written) {
    return std::unexpected("failed to write tokens: " + written.error().message);
  }
  return {};
}

bool oauth_needs_refresh(const OAuthTokens& tokens, std::uint64_t now_secs) {
  if (!tokens.expires_at) return false;
  const std::uint64_t limit = *tokens.expires_at >= 60 ? *tokens.expires_at - 60 : 0;
  return now_secs >= limit;
}

std::expected<OAuthTokens, std::string> refresh_chatgpt_token(const ModelLoginServices& services,
                                                              const std::string& refresh_token) {
  auto p = provider(services);
  if (!p) return std::unexpected(p.error());
  base::HttpRequest request;
  request.method = "POST";
  request.url = p->issuer + "/oauth/token";
  request.body = base::JsonBody{base::dump_json(Json{{"grant_type", "refresh_token"},
                                                     {"client_id", p->client_id},
                                                     {"refresh_token", refresh_token},
                                                     {"scope", kScope}})};
  base::Result<base::HttpResponse> answer = send(std::move(request), services.token_timeout);
  if (!answer) return std::unexpected("token refresh request failed: " + answer.error().message);
  if (!answered_ok(answer->status)) return std::unexpected("token refresh failed " + status_and_body(*answer));
  auto tokens = read_token_answer(answer->body, "refresh", refresh_token);
  if (!tokens) return tokens;
  if (auto saved = save_oauth_tokens(services, *tokens); !saved) return std::unexpected(saved.error());
  login_log()->info("ChatGPT token refreshed successfully");
  return tokens;
}

LoginResult get_chatgpt_access_token(const ModelLoginServices& services) {
  std::optional<OAuthTokens> tokens = load_oauth_tokens(services);
  if (!tokens) return std::unexpected(std::string("not logged in to ChatGPT"));
  if (!oauth_needs_refresh(*tokens, unix_now_secs())) return tokens->access_token;
  auto refreshed = refresh_chatgpt_token(services, tokens->refresh_token);
  if (!refreshed) return std::unexpected(refreshed.error());
  return refreshed->access_token;
}

std::expected<void, std::string> chatgpt_oauth_login_flow(
    const ModelLoginServices& services, const std::function<base::Result<void>(const std::string& url)>& open_url) {
  auto p = provider(services);
  if (!p) return std::unexpected(p.error());
  const std::string verifier = random_hex32() + random_hex32();
  const std::string challenge = pkce_challenge(verifier);
  const std::string state = random_hex32();

  Listener listener;
  if (auto bound = listener.bind_to(services.callback_port); !bound) {
    if (auto fallback = listener.bind_to(0); !fallback) {
      return std::unexpected("failed to start local server: " + fallback.error());
    }
  }
  auto port = listener.port();
  if (!port) return std::unexpected("failed to get local address: " + port.error());
  const std::string redirect_uri = "http://localhost:" + std::to_string(*port) + "/auth/callback";

  std::string url = p->issuer + "/oauth/authorize";
  char separator = '?';
  for (const auto& [key, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"response_type", "code"},
           {"client_id", p->client_id},
           {"redirect_uri", redirect_uri},
           {"scope", kScope},
           {"code_challenge", challenge},
           {"code_challenge_method", "S256"},
           {"id_token_add_organizations", "true"},
           {"codex_cli_simplified_flow", "true"},
           {"state", state},
           {"originator", "codex_cli_rs"}}) {
    url += separator;
    url += form_urlencode(key) + "=" + form_urlencode(value);
    separator = '&';
  }
  if (!open_url) return std::unexpected(std::string("failed to open browser: no browser opener"));
  if (auto opened = open_url(url); !opened) return std::unexpected("failed to open browser: " + opened.error().message);
  login_log()->info("waiting for ChatGPT OAuth callback on port {}", *port);

  auto code = await_callback(listener, state, services.callback_deadline);
  if (!code) return std::unexpected(code.error());

  base::HttpRequest request;
  request.method = "POST";
  request.url = p->issuer + "/oauth/token";
  request.body = base::RawBody{"grant_type=authorization_code&code=" + base::percent_encode(*code) +
                                   "&redirect_uri=" + base::percent_encode(redirect_uri) +
                                   "&client_id=" + base::percent_encode(p->client_id) +
                                   "&code_verifier=" + base::percent_encode(verifier),
                               "application/x-www-form-urlencoded"};
  base::Result<base::HttpResponse> answer = send(std::move(request), services.token_timeout);
  if (!answer) return std::unexpected("token exchange request failed: " + answer.error().message);
  if (!answered_ok(answer->status)) {
    std::string error = "token exchange failed " + status_and_body(*answer);
    login_log()->error("{}", error);
    return std::unexpected(std::move(error));
  }
  auto tokens = read_token_answer(answer->body, "token", std::nullopt);
  if (!tokens) return std::unexpected(tokens.error());
  if (auto saved = save_oauth_tokens(services, *tokens); !saved) return std::unexpected(saved.error());
  login_log()->info("ChatGPT OAuth login successful \u2014 token saved");
  return {};
}

std::shared_ptr<core::agents::ChatGptTokenSource> chatgpt_token_source(ModelLoginServices services) {
  class Source final : public core::agents::ChatGptTokenSource {
   public:
    explicit Source(ModelLoginServices services) : services_(std::move(services)) {}
    base::Result<std::string> access_token() override {
      LoginResult token = get_chatgpt_access_token(services_);
      if (!token) return base::fail(base::ErrorCode::kPermissionDenied, token.error());
      return *token;
    }

   private:
    ModelLoginServices services_;
  };
  return std::make_shared<Source>(std::move(services));
}

void add_model_login_commands(CommandDispatcher& dispatcher, ModelLoginServices services,
                              std::function<base::Result<void>(const std::string& url)> open_url) {
  auto s = std::make_shared<const ModelLoginServices>(std::move(services));
  dispatcher.add(blocking_command("chatgpt_oauth_login", [s, open_url](const CommandContext&) -> CommandResult {
    if (auto done = chatgpt_oauth_login_flow(*s, open_url); !done) return std::unexpected(done.error());
    return Json(true);
  }));
  dispatcher.add(blocking_command("chatgpt_oauth_get_token", [s](const CommandContext&) -> CommandResult {
    LoginResult token = get_chatgpt_access_token(*s);
    if (!token) return std::unexpected(token.error());
    return Json(*token);
  }));
  dispatcher.add(blocking_command("chatgpt_oauth_status", [s](const CommandContext&) -> CommandResult {
    std::optional<OAuthTokens> tokens = load_oauth_tokens(*s);
    bool logged_in = tokens.has_value();
    if (tokens && oauth_needs_refresh(*tokens, unix_now_secs())) {
      if (auto refreshed = refresh_chatgpt_token(*s, tokens->refresh_token); !refreshed) {
        login_log()->error("ChatGPT token refresh failed: {}", refreshed.error());
        logged_in = false;
      }
    }
    // The sign-in needs a client id registered with the provider, which only the user's own
    // settings give: the pages say how to set it instead of offering a sign-in that cannot work.
    const auto configured = provider(*s);
    return Json{{"logged_in", logged_in},
                {"configured", configured.has_value()},
                {"setup_hint", configured ? Json() : Json(configured.error())}};
  }));
  dispatcher.add(blocking_command("chatgpt_oauth_logout", [s](const CommandContext&) -> CommandResult {
    auto path = oauth_tokens_path(*s);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (std::filesystem::remove(*path, ec); ec) return std::unexpected("failed to remove token file: " + ec.message());
    login_log()->info("ChatGPT OAuth logged out");
    return Json(true);
  }));
  dispatcher.add(blocking_command("chatgpt_oauth_models", [s](const CommandContext&) -> CommandResult {
    LoginResult token = get_chatgpt_access_token(*s);
    if (!token) return std::unexpected(token.error());
    auto p = provider(*s);
    if (!p) return std::unexpected(p.error());
    base::HttpRequest request;
    request.url = p->api_base + "/v1/models";
    request.headers.push_back({"Authorization", "Bearer " + *token});
    base::Result<base::HttpResponse> answer = send(std::move(request), s->models_timeout);
    if (!answer) return std::unexpected("failed to fetch models: " + answer.error().message);
    if (!answered_ok(answer->status)) return std::unexpected("models fetch failed " + status_and_body(*answer));
    Json body;
    try {
      body = Json::parse(answer->body);
    } catch (const Json::exception& e) {
      return std::unexpected(std::string("failed to parse models response: ") + e.what());
    }
    Json ids = Json::array();
    if (body.is_object() && body.contains("data") && body["data"].is_array()) {
      for (const Json& model : body["data"]) {
        if (model.is_object() && model.contains("id") && model["id"].is_string()) ids.push_back(model["id"]);
      }
    }
    return ids;
  }));
}

}  // namespace glimmerbox::app
