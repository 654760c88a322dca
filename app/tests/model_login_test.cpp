// The ChatGPT sign-in against a loopback OAuth provider: the browser's redirect, the token
// exchange and refresh, the token file, and the five commands as the application registers them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "fake_shell.h"
#include "headless_app_options.h"
#include "glimmerbox/app/model_login.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/percent_decode.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::time(nullptr)); }

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string_view q = std::string_view(url).substr(url.find('?') + 1);
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out[base::percent_decode(pair.substr(0, eq), true)] = base::percent_decode(pair.substr(eq + 1), true);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return out;
}

// The provider: /oauth/token answers what the test scripted for each grant; /v1/models the list.
class Provider {
 public:
  Provider()
      : server_([this](const test::ReceivedRequest& r, test::LoopbackHttpServer::Connection& c) {
          std::lock_guard lock(mutex_);
          if (r.target == "/oauth/token") {
            const bool refresh = r.body.find("\"refresh_token\"") != std::string::npos;
            const auto& [status, body] = refresh ? refresh_answer_ : code_answer_;
            if (status == 0) return c.hold();
            return c.respond(status, body);
          }
          if (r.target == "/v1/models") return c.respond(models_answer_.first, models_answer_.second);
          c.respond(404, "");
        }) {}
  void code_answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    code_answer_ = {status, std::move(body)};
  }
  void refresh_answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    refresh_answer_ = {status, std::move(body)};
  }
  void models_answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    models_answer_ = {status, std::move(body)};
  }
  std::string url() const { return server_.url(""); }
  std::vector<test::ReceivedRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  std::pair<int, std::string> code_answer_{200, R"({"access_token":"A1","refresh_token":"R1","expires_in":7200})"};
  std::pair<int, std::string> refresh_answer_{200, R"({"access_token":"A2","expires_in":"soon"})"};
  std::pair<int, std::string> models_answer_{200, R"({"data":[{"id":"gpt-a"},{"id":7},{"id":"gpt-b"}]})"};
  test::LoopbackHttpServer server_;
};

// A browser: sends `target` (with the authorize URL's state unless told otherwise) to the
// redirect address it was given, from a thread of its own.
struct Browser {
  std::string path = "/auth/callback?code=the%2Fcode";
  bool keep_state = true;
  std::string opened;
  std::vector<std::thread> threads;

  std::function<base::Result<void>(const std::string&)> opener() {
    return [this](const std::string& url) -> base::Result<void> {
      opened = url;
      auto q = query_of(url);
      const std::string redirect = q["redirect_uri"];
      std::string target = redirect.substr(0, redirect.find("/auth/callback")) + path;
      if (keep_state) target += "&state=" + q["state"];
      threads.emplace_back([target] {
        base::HttpRequest request;
        request.url = target;
        request.timeout = 10s;
        (void)base::HttpClient().send(request);
      });
      return {};
    };
  }
  ~Browser() {
    for (auto& t : threads) t.join();
  }
};

class ModelLogin : public ::testing::Test {
 protected:
  ModelLoginServices services() const {
    ModelLoginServices s;
    s.issuer = provider_.url();
    s.api_base = provider_.url();
    s.client_id = "app_0123456789abcdefABCDEFGH";
    s.callback_port = 0;
    s.callback_deadline = 10s;
    s.token_timeout = 5s;
    return s;
  }
  fs::path token_file() const { return dir_.path() / "chatgpt-oauth.json"; }
  void write_tokens(const std::string& text) { std::ofstream(token_file()) << text; }

  test::TempDir dir_{"gb-model-login"};
  test::ScopedEnv data_dir_{"GLIMMERBOX_DATA_DIR", dir_.path().string()};
  Provider provider_;
};

// The application's own configuration: its commands, its browser opener.
TEST_F(ModelLogin, SignInFromThePageLeavesAPrivateFileThatRefreshesItselfAndLogoutRemovesIt) {
  // Something else holds the usual port: the redirect names the one the system gave instead.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t busy_port = ntohs(address.sin_port);

  Browser browser;
  base::Runtime runtime;
  fakes::FakeShell shell;
  CommandDispatcher dispatcher(shell, runtime);
  DesktopAppOptions options = fakes::headless_app_options();
  options.open_url = browser.opener();
  options.model_login = services();
  options.model_login.callback_port = busy_port;
  DesktopApp app(shell, runtime, dispatcher, std::move(options));
  ASSERT_TRUE(app.setup());
  dispatcher.install();
  const std::string page = shell.window("onboarding") ? "onboarding" : "home";
  const auto call = [&](std::string_view command) { return shell.invoke(page, command, "{}", 30s); };

  EXPECT_EQ(call("chatgpt_oauth_status"), CommandAnswer(R"({"logged_in":false,"configured":true,"setup_hint":null})"));
  EXPECT_EQ(call("chatgpt_oauth_get_token").error(), "not logged in to ChatGPT");
  EXPECT_EQ(call("chatgpt_oauth_models").error(), "not logged in to ChatGPT");
  test::LogCapture log("brindlewood::chatgpt_oauth");
  ASSERT_EQ(call("chatgpt_oauth_login"), CommandAnswer("true"));

  // The authorize address and the code exchange that followed it.
  auto q = query_of(browser.opened);
  EXPECT_TRUE(browser.opened.starts_with(provider_.url() + "/oauth/authorize?response_type=code&client_id=app_"))
      << browser.opened;
  EXPECT_NE(browser.opened.find("&scope=openid+profile+email+offline_access&"), std::string::npos);
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["state"].size(), 32u);
  EXPECT_NE(q["redirect_uri"], "http://localhost:" + std::to_string(busy_port) + "/auth/callback");
  EXPECT_TRUE(q["redirect_uri"].starts_with("http://localhost:")) << q["redirect_uri"];
  const test::ReceivedRequest exchange = provider_.requests().at(0);
  EXPECT_EQ(exchange.header("Content-Type"), "application/x-www-form-urlencoded");
  auto form = query_of("?" + exchange.body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "the/code");
  EXPECT_EQ(form["redirect_uri"], q["redirect_uri"]);
  EXPECT_EQ(form["code_verifier"].size(), 64u);
  EXPECT_EQ(pkce_challenge(form["code_verifier"]), q["code_challenge"]) << "the verifier matches its challenge";
  EXPECT_NE(exchange.body.find("redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos) << exchange.body;

  // The file: indented members in order, 0600, in a 0700 folder, nothing left beside it.
  struct stat file_stat{};
  ASSERT_EQ(::stat(token_file().c_str(), &file_stat), 0);
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
  struct stat dir_stat{};
  ASSERT_EQ(::stat(dir_.path().c_str(), &dir_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(token_file().string() + ".tmp"));
  const std::string text = test::read_file(token_file());
  const std::uint64_t expires = Json::parse(text)["expires_at"];
  EXPECT_EQ(text, "{\n  \"access_token\": \"A1\",\n  \"refresh_token\": \"R1\",\n  \"expires_at\": " +
                      std::to_string(expires) + "\n}");
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(now_secs() + 7200), 5);
  for (const std::string& line : log.texts()) EXPECT_EQ(line.find("A1"), std::string::npos) << "no token in the log";

  EXPECT_EQ(call("chatgpt_oauth_get_token"), CommandAnswer(R"("A1")"));
  EXPECT_EQ(call("chatgpt_oauth_models"), CommandAnswer(R"(["gpt-a","gpt-b"])"));
  EXPECT_EQ(provider_.requests().back().header("Authorization"), "Bearer A1");

  // Within a minute of its expiry the token is refreshed; an answer without a refresh token
  // keeps the old one, and an expires_in that is not a number means an hour.
  write_tokens(R"({"access_token":"A1","refresh_token":"R1","expires_at":)" + std::to_string(now_secs() + 60) + "}");
  EXPECT_EQ(call("chatgpt_oauth_get_token"), CommandAnswer(R"("A2")"));
  const Json refreshed = Json::parse(test::read_file(token_file()));
  EXPECT_EQ(refreshed["refresh_token"], "R1");
  EXPECT_NEAR(refreshed["expires_at"].get<double>(), static_cast<double>(now_secs() + 3600), 5);
  const Json refresh_body = Json::parse(provider_.requests().back().body);
  EXPECT_EQ(refresh_body, Json({{"grant_type", "refresh_token"}, {"client_id", "app_0123456789abcdefABCDEFGH"},
                                {"refresh_token", "R1"}, {"scope", "openid profile email offline_access"}}));
  EXPECT_TRUE(log.contains("info: ChatGPT token refreshed successfully"));

  EXPECT_EQ(call("chatgpt_oauth_logout"), CommandAnswer("true"));
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(call("chatgpt_oauth_status"), CommandAnswer(R"({"logged_in":false,"configured":true,"setup_hint":null})"));
  EXPECT_EQ(call("chatgpt_oauth_logout"), CommandAnswer("true")) << "nothing to remove is fine";
  ::close(busy);
}

TEST_F(ModelLogin, ACallbackWithoutTheCodeOrTheStateSavesNothing) {
  struct Case {
    std::string path;
    bool keep_state;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/favicon.ico?x=1", true, "OAuth callback error: no authorization code in callback"},
      {"/auth/callback?code=c&state=forged", false, "OAuth callback error: state mismatch in callback"},
      {"/auth/callback?code=c", false, "OAuth callback error: state mismatch in callback"},
  };
  for (const Case& c : cases) {
    Browser browser{.path = c.path, .keep_state = c.keep_state};
    auto done = chatgpt_oauth_login_flow(services(), browser.opener());
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(fs::exists(token_file()));
  }
  EXPECT_TRUE(provider_.requests().empty()) << "no code was exchanged";

  ModelLoginServices quick = services();
  quick.callback_deadline = 300ms;
  auto silent = chatgpt_oauth_login_flow(quick, [](const std::string&) -> base::Result<void> { return {}; });
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with("OAuth login timed out (")) << silent.error();
  auto no_browser = chatgpt_oauth_login_flow(services(), [](const std::string&) -> base::Result<void> {
    return base::fail(base::ErrorCode::kUnavailable, "no display");
  });
  EXPECT_EQ(no_browser.error(), "failed to open browser: no display");
}

TEST_F(ModelLogin, ARefusedOrSlowExchangeFailsAndKeepsTheEarlierSignIn) {
  write_tokens(R"({"access_token":"old","refresh_token":"r","expires_at":null})");
  const std::string before = test::read_file(token_file());
  provider_.code_answer(400, R"({"error":"invalid_grant"})");
  {
    Browser browser;
    test::LogCapture log("brindlewood::chatgpt_oauth");
    auto done = chatgpt_oauth_login_flow(services(), browser.opener());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), R"(token exchange failed (400 Bad Request): {"error":"invalid_grant"})");
    EXPECT_TRUE(log.contains(std::string("error: ") + done.error()));
  }
  provider_.code_answer(0, "");  // never answers
  {
    Browser browser;
    ModelLoginServices slow = services();
    slow.token_timeout = 1s;
    auto done = chatgpt_oauth_login_flow(slow, browser.opener());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("token exchange request failed: ")) << done.error();
  }
  EXPECT_EQ(test::read_file(token_file()), before);
  EXPECT_EQ(get_chatgpt_access_token(services()), LoginResult("old")) << "no expiry: used as it is, no request";
}

TEST_F(ModelLogin, TheFileIsReadLenientlyAndRefreshedOnlyNearItsExpiry) {
  struct Case {
    std::string text;
    std::optional<std::string> access;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"a","refresh_token":"r","other":1})", "a"},
      {R"(["a","r",null])", "a"},
      {R"(["a","r",5])", "a"},
      {R"({"access_token":"a","refresh_token":"r","access_token":"b"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r"} x)", std::nullopt},
      {R"({"access_token":"a"})", std::nullopt},
      {R"({"access_token":1,"refresh_token":"r"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    write_tokens(c.text);
    std::optional<OAuthTokens> tokens = load_oauth_tokens(services());
    EXPECT_EQ(tokens ? std::optional<std::string>(tokens->access_token) : std::nullopt, c.access) << c.text;
  }
  const std::uint64_t now = now_secs();
  EXPECT_TRUE(oauth_needs_refresh({"a", "r", now + 60}, now));
  EXPECT_FALSE(oauth_needs_refresh({"a", "r", now + 61}, now));
  EXPECT_TRUE(oauth_needs_refresh({"a", "r", 30}, 0)) << "below 60 s always";
  EXPECT_FALSE(oauth_needs_refresh({"a", "r", std::nullopt}, now));
  EXPECT_EQ(form_urlencode("a b*~/"), "a+b*%7E%2F");
}

TEST_F(ModelLogin, AFailedRefreshSignsOutTheStatusButKeepsTheFile) {
  base::Runtime runtime;
  fakes::FakeShell shell;
  ASSERT_TRUE(shell.create_window(WindowOptions{.label = "home", .url = "app://localhost/home"}));
  CommandDispatcher dispatcher(shell, runtime);
  add_model_login_commands(dispatcher, services(), {});
  dispatcher.install();
  write_tokens(R"({"access_token":"a","refresh_token":"r","expires_at":10})");
  provider_.refresh_answer(401, "expired");
  test::LogCapture log("brindlewood::chatgpt_oauth");
  EXPECT_EQ(shell.invoke("home", "chatgpt_oauth_status"), CommandAnswer(R"({"logged_in":false,"configured":true,"setup_hint":null})"));
  EXPECT_TRUE(log.contains("error: ChatGPT token refresh failed: token refresh failed (401 Unauthorized): expired"));
  EXPECT_TRUE(fs::exists(token_file()));
  EXPECT_EQ(shell.invoke("home", "chatgpt_oauth_get_token").error(), "token refresh failed (401 Unauthorized): expired");

  write_tokens(R"({"access_token":"a","refresh_token":"r"})");
  provider_.models_answer(401, "who are you");
  EXPECT_EQ(shell.invoke("home", "chatgpt_oauth_models").error(), "models fetch failed (401 Unauthorized): who are you");
  provider_.models_answer(200, "not json");
  EXPECT_TRUE(shell.invoke("home", "chatgpt_oauth_models").error().starts_with("failed to parse models response: "));
  provider_.models_answer(200, R"({"data":"none"})");
  EXPECT_EQ(shell.invoke("home", "chatgpt_oauth_models"), CommandAnswer("[]"));
}

TEST_F(ModelLogin, TokensGoOnlyToSecureAddresses) {
  ModelLoginServices s = services();
  s.issuer = "http://auth.example.com";
  write_tokens(R"({"access_token":"a","refresh_token":"r","expires_at":10})");
  EXPECT_EQ(get_chatgpt_access_token(s).error(), "the ChatGPT address must be https: http://auth.example.com");
  s = services();
  s.client_id.clear();
  test::ScopedEnv no_id("GLIMMERBOX_CHATGPT_CLIENT_ID", std::nullopt);
  EXPECT_TRUE(chatgpt_oauth_login_flow(s, {}).error().starts_with("ChatGPT sign-in is not configured"));
  // The status tells the pages so, with what to set, before anyone presses a sign-in button.
  base::Runtime runtime;
  fakes::FakeShell shell;
  ASSERT_TRUE(shell.create_window(WindowOptions{.label = "home", .url = "app://localhost/home"}));
  CommandDispatcher dispatcher(shell, runtime);
  add_model_login_commands(dispatcher, s, {});
  dispatcher.install();
  const CommandAnswer status = shell.invoke("home", "chatgpt_oauth_status");
  ASSERT_TRUE(status) << status.error();
  const Json read = Json::parse(*status);
  EXPECT_EQ(read["configured"], false);
  EXPECT_EQ(read["setup_hint"], "ChatGPT sign-in is not configured: set GLIMMERBOX_CHATGPT_CLIENT_ID");
}

}  // namespace
}  // namespace glimmerbox::app
