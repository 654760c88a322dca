// The companion server: who may call it, /focus, and /app-icon with its lookup over a fixture
// tree of desktop entries, icon themes, PATH and /proc.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "glimmerbox/app/app_icons.h"
#include "glimmerbox/app/companion_server.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CompanionRequest request(std::string method, std::string target,
                         std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  return CompanionRequest{std::move(method), std::move(target), std::move(headers), std::move(body)};
}

std::optional<std::string> header(const CompanionResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST(CompanionRoutes, OnlyLocalProgramsReachTheHandlers) {
  std::vector<FocusPayload> focused;
  CompanionHandlers handlers{.focus = [&](FocusPayload p) { focused.push_back(std::move(p)); }, .icons = nullptr};
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  struct Case {
    CompanionRequest request;
    int status;
    std::string body_prefix;
  };
  const std::vector<Case> cases = {
      {request("GET", "/focus"), 405, ""},
      {request("GET", "/notify"), 405, ""},
      {request("GET", "/nothing"), 404, ""},
      {request("POST", "/auth", {json, {"Origin", "http://127.0.0.1:3000"}}, R"({"token":"t"})"), 403, ""},
      {request("POST", "/focus", {{"Content-Type", "text/plain"}}, R"({"args":[]})"), 415,
       "Expected request with `Content-Type: application/json`"},
      {request("POST", "/focus", {json}, "{"), 400, "Failed to parse the request body as JSON: "},
      {request("POST", "/focus", {json}, R"({"args":5})"), 422, "Failed to deserialize the JSON body into the target type: "},
      // A web page may not hand over arguments, whatever its origin.
      {request("POST", "/focus", {json, {"Origin", "http://localhost:3000"}}, R"({"args":[]})"), 403, ""},
      {request("POST", "/focus", {json, {"Origin", "https://evil.example"}}, R"({"args":[]})"), 403, ""},
      // A page that reached the port under a name of its own (DNS rebinding).
      {request("POST", "/focus", {json, {"Host", "evil.example:11435"}}, R"({"args":[]})"), 403, ""},
      {request("GET", "/app-icon?name=x", {{"Host", "attacker.test"}}), 403, ""},
      // A picture asked for by a page of another site (it could tell installed programs
      // apart by their icons' sizes); ours and native clients reach the icons (404: none here).
      {request("GET", "/app-icon?name=x", {{"Referer", "https://evil.example/probe.html"}}), 403, ""},
      {request("GET", "/app-icon?name=x", {{"Origin", "https://evil.example"}}), 403, ""},
      {request("GET", "/app-icon?name=x", {{"Sec-Fetch-Site", "cross-site"}}), 403, ""},
      {request("GET", "/app-icon?name=x", {{"Referer", "http://localhost.evil.example/"}}), 403, ""},
      {request("GET", "/app-icon?name=x", {{"Referer", "app://localhost/home"}, {"Sec-Fetch-Site", "cross-site"}}), 404, ""},
      {request("GET", "/app-icon?name=x", {{"Referer", "http://127.0.0.1:5173/"}, {"Sec-Fetch-Site", "same-site"}}), 404, ""},
      {request("GET", "/app-icon?name=x"), 404, ""},
  };
  for (const Case& c : cases) {
    const CompanionResponse response = route_companion_request(c.request, handlers);
    EXPECT_EQ(response.status, c.status) << c.request.method << " " << c.request.target << " " << c.request.body;
    EXPECT_TRUE(response.body.starts_with(c.body_prefix)) << response.body;
  }
  EXPECT_TRUE(focused.empty()) << "no refused request reached the handler";

  const CompanionResponse ok = route_companion_request(
      request("POST", "/focus", {json, {"Host", "127.0.0.1:11435"}}, R"({"args":["a","b"],"deep_link_url":"brindlewood://frame/2"})"),
      handlers);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"success":true,"message":"Window focused successfully"})");
  ASSERT_EQ(focused.size(), 1u);
  EXPECT_EQ(focused[0].args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(focused[0].deep_link_url, "brindlewood://frame/2");
}

TEST(CompanionRoutes, PostEndpointsHandTheirBodiesOn) {
  std::vector<std::string> panels;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<AuthPayload> sign_ins;
  std::vector<std::tuple<std::string, double, double>> resized;
  const CompanionHandlers handlers{
      .focus = [](FocusPayload) {},
      .notify = [&](const std::string& message) -> base::Result<void> {
        panels.push_back(message);
        return {};
      },
      .emit = [&](std::string_view name, const std::string& payload) { events.emplace_back(name, payload); },
      .sign_in = [&](AuthPayload p) { sign_ins.push_back(std::move(p)); },
      .resize = [&](const std::string& label, double w, double h) -> std::optional<base::Result<void>> {
        if (label != "main") return std::nullopt;
        resized.emplace_back(label, w, h);
        return base::Result<void>();
      },
      .icons = nullptr};
  const auto post = [&](std::string path, std::string body) {
    return route_companion_request(request("POST", std::move(path), {{"Content-Type", "application/json"}}, std::move(body)),
                                   handlers);
  };
  using Json = nlohmann::ordered_json;

  EXPECT_EQ(post("/notify", R"({"title":"T","body":"B"})").status, 200);
  ASSERT_EQ(panels.size(), 1u);
  Json panel = Json::parse(panels[0]);
  EXPECT_EQ(panel["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(panel["type"], "pipe");
  EXPECT_EQ(panel["actions"], Json::array());
  EXPECT_EQ(panel["autoDismissMs"], 20000);
  EXPECT_EQ(post("/notify", R"({"title":"T","body":"B","id":"","timeout":9000,"actions":[1,"a",{"k":true}]})").status, 200);
  panel = Json::parse(panels[1]);
  EXPECT_EQ(panel["id"], "");
  EXPECT_EQ(panel["autoDismissMs"], 9000);
  EXPECT_EQ(panel["actions"], Json::parse(R"([1,"a",{"k":true}])"));
  for (const char* bad : {R"({"title":"T","body":"B","timeout":-1})", R"({"title":"T","body":"B","actions":null})",
                          R"({"title":"T"})", R"({"title":"T","body":"B","title":"U"})"}) {
    EXPECT_EQ(post("/notify", bad).status, 422) << bad;
  }
  EXPECT_EQ(post("/notify", R"({"title":"T","body":"B","title":"U"})").body,
            "Failed to deserialize the JSON body into the target type: duplicate field `title` at line 1 column 31");
  EXPECT_EQ(post("/notify", R"({"title":"T",})").status, 400);

  test::LogCapture log("brindlewood::server");
  EXPECT_EQ(post("/inbox", R"({"title":"T","body":"B","type":"pipe","actions":null})").status, 200);
  EXPECT_EQ(post("/inbox", R"({"title":"T","body":"B","type":"x","actions":[{"label":"a","action":"b","port":70000}]})").status, 422);
  EXPECT_EQ(post("/log", R"({"pipe_id":"p","level":"odd","message":"m","timestamp":"t"})").status, 200);
  EXPECT_EQ(post("/log", R"({"pipe_id":"p","level":"l","message":"m"})").status, 422);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "inbox-message-received");
  EXPECT_EQ(events[0].second, R"({"title":"T","body":"B","type":"pipe","actions":null,"action_server_port":null})");
  EXPECT_EQ(events[1].second, R"({"pipe_id":"p","level":"odd","message":"m","timestamp":"t"})");
  EXPECT_TRUE(log.contains("info: received inbox message request: T"));
  EXPECT_TRUE(log.contains("info: inbox message sent: ()"));
  EXPECT_TRUE(log.contains("info: Log message sent: ()"));

  // A sign-in is only held: the user decides (see DesktopApp), so the answer says so.
  const CompanionResponse held = post("/auth", R"({"token":"secret-token"})");
  EXPECT_EQ(held.status, 202);
  EXPECT_EQ(held.body.find("secret-token"), std::string::npos);
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(sign_ins[0].token, "secret-token");
  EXPECT_EQ(post("/auth", "{}").status, 202);

  EXPECT_EQ(post("/window-size", R"({"title":"main","width":0,"height":0})").status, 200);
  const CompanionResponse missing = post("/window-size", R"({"title":"Main Window","width":1,"height":1})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "window with title 'Main Window' not found");
  EXPECT_EQ(post("/window-size", R"({"title":"main","width":"800","height":1})").status, 422);
  EXPECT_EQ(resized, (std::vector<std::tuple<std::string, double, double>>{{"main", 0, 0}}));
  EXPECT_EQ(post("/focus", "{}").status, 200) << "no arguments and no link";
}

TEST(CompanionRoutes, CrossOriginAnswersNameOnlyLocalOrigins) {
  const CompanionHandlers handlers;
  const auto preflight = [&](std::string origin) {
    return route_companion_request(
        request("OPTIONS", "/app-icon", {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}}), handlers);
  };
  const CompanionResponse local = preflight("http://localhost:5173");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, "");
  EXPECT_EQ(header(local, "access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(header(local, "access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(header(preflight("app://localhost"), "access-control-allow-origin"), "app://localhost");
  for (const char* foreign : {"https://evil.example", "http://localhost.evil.example", "null"}) {
    const CompanionResponse answer = preflight(foreign);
    EXPECT_FALSE(header(answer, "access-control-allow-origin")) << foreign;
    EXPECT_FALSE(header(answer, "access-control-allow-methods")) << foreign;
  }
}

TEST(CompanionRoutes, AppIconQuery) {
  EXPECT_EQ(parse_app_icon_query("name=x").value().path, std::nullopt);
  const auto both = parse_app_icon_query("path=%2Fusr%2Fbin%2Fa+b&name=Visual+Studio%20Code&other=1");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->name, "Visual Studio Code");
  EXPECT_EQ(both->path, "/usr/bin/a b");
  EXPECT_EQ(parse_app_icon_query("name=x&path=").value().path, "");
  EXPECT_EQ(parse_app_icon_query("path=/x").error(), "missing field `name`");
  EXPECT_EQ(parse_app_icon_query("name=a&name=b").error(), "duplicate field `name`");
  const CompanionResponse missing =
      route_companion_request(request("GET", "/app-icon?path=/x"), CompanionHandlers{.focus = {}, .icons = std::make_shared<AppIconService>()});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `name`");
}

// The welcome page for the user's browser: our packed page, served without scripts; never the
// index page a missing one would fall back to.
TEST(CompanionRoutes, WelcomePageIsOursAndRunsNoScript) {
  auto pages = std::make_shared<MemoryAssetSource>();
  pages->add("index.html", "text/html", "<html>timeline</html>");
  CompanionHandlers handlers;
  handlers.pages = pages;
  EXPECT_EQ(route_companion_request(request("GET", "/welcome"), handlers).status, 404);
  pages->add("welcome.html", "text/html",
             R"(<html><meta name="glimmerbox-page" content="welcome"><code>{{engine_address}}</code><a href="{{back_link}}">)");
  const CompanionResponse page = route_companion_request(request("GET", "/welcome"), handlers);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"(<code>localhost:3030</code><a href="brindlewood://onboarding-read-complete">)"), std::string::npos)
      << page.body;
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(header(page, "content-security-policy").value_or("").starts_with("default-src 'none';"));
  EXPECT_NE(header(page, "content-security-policy").value_or("").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(route_companion_request(request("POST", "/welcome"), handlers).status, 405);
  EXPECT_EQ(route_companion_request(request("GET", "/welcome", {{"Host", "evil.example:11435"}}), handlers).status, 403);
  EXPECT_EQ(route_companion_request(request("GET", "/welcome"), CompanionHandlers{}).status, 404);
}

// Only the page the reading step opened (its address carries the visit's key) tells the pages
// it is shown and gets a link back that completes the step; any other request of the page (a
// page of another site fetching it, an old key) moves nothing. The engine's address is the
// one it serves on.
TEST(CompanionRoutes, OnlyTheVisitsOwnWelcomePageMovesTheOnboarding) {
  auto pages = std::make_shared<MemoryAssetSource>();
  pages->add("welcome.html", "text/html",
             R"(<html><meta name="glimmerbox-page" content="welcome"><code>{{engine_address}}</code><a href="{{back_link}}">)");
  std::vector<std::string> events;
  CompanionHandlers handlers;
  handlers.pages = pages;
  handlers.emit = [&](std::string_view name, const std::string&) { events.emplace_back(name); };
  handlers.welcome_visits = std::make_shared<WelcomeVisits>();
  handlers.engine_port = [] { return std::uint16_t{41417}; };
  // A visit that ended: its key no longer counts.
  const std::string old_key = handlers.welcome_visits->start();
  ASSERT_TRUE(handlers.welcome_visits->finish(old_key));
  const std::string key = handlers.welcome_visits->start();
  ASSERT_EQ(key.size(), 32u);
  ASSERT_NE(key, old_key);
  EXPECT_EQ(handlers.welcome_visits->start(), key) << "opening the page again keeps its address";
  struct Case {
    std::string target;
    std::string method;
    bool counts;
  };
  const Case cases[] = {
      {"/welcome", "GET", false},
      {"/welcome?visit=", "GET", false},
      {"/welcome?visit=" + old_key, "GET", false},
      {"/welcome?visit=" + key + "x", "GET", false},
      {"/welcome?visit=" + key, "HEAD", false},
      {"/welcome?visit=" + key, "GET", true},
  };
  for (const Case& c : cases) {
    events.clear();
    const CompanionResponse page = route_companion_request(request(c.method, c.target), handlers);
    ASSERT_EQ(page.status, 200) << c.target;
    EXPECT_EQ(events, c.counts ? std::vector<std::string>{"welcome-page-opened"} : std::vector<std::string>{}) << c.target;
    if (c.method == "HEAD") continue;
    EXPECT_NE(page.body.find("<code>localhost:41417</code>"), std::string::npos) << page.body;
    const std::string link = std::string(R"(href="brindlewood://onboarding-read-complete)") + (c.counts ? "?visit=" + key : "") + "\"";
    EXPECT_NE(page.body.find(link), std::string::npos) << c.target << ": " << page.body;
  }
  // The link back ends the visit: once.
  EXPECT_FALSE(handlers.welcome_visits->finish(old_key));
  EXPECT_TRUE(handlers.welcome_visits->finish(key));
  EXPECT_FALSE(handlers.welcome_visits->finish(key));
  EXPECT_FALSE(handlers.welcome_visits->current(key));
}

TEST(AppNames, MatchByContainmentThenLettersAndDigits) {
  struct Case {
    std::string a, b;
    bool match;
  };
  const std::vector<Case> cases = {
      {"Firefox Web Browser", "firefox", true}, {"google-chrome", "Google Chrome", true},
      {"Visual Studio Code", "code", true},      {"gimp", "Inkscape", false},
      {"Ärzte App", "ärzteapp", true},           {"LibreOffice 7", "libreoffice7", true},
  };
  for (const Case& c : cases) EXPECT_EQ(names_match(c.a, c.b), c.match) << c.a << " / " << c.b;
  EXPECT_EQ(normalize_name("Ünï-Cödé 2!"), "ünïcödé2");
}

// A machine in a folder: desktop entries, a theme, pixmaps, PATH and processes.
class AppIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "share/applications");
    fs::create_directories(root() / "pixmaps");
    fs::create_directories(root() / "bin");
    fs::create_directories(root() / "proc/4242");
    program("fooedit");
    program("barapp");
    fs::create_directories(root() / "opt");
    std::ofstream(root() / "opt/bazd") << "#!/bin/sh\n";  // not on PATH: found running only
    png(root() / "share/icons/hicolor/48x48/apps/foo-editor.png");
    png(root() / "pixmaps/barapp.png");
    png(root() / "pixmaps/bazd.png");
    entry("foo.desktop", "Name=Foo Editor\nIcon=foo-editor\nExec=fooedit %F\n");
    fs::create_symlink(root() / "opt/bazd", root() / "proc/4242/exe");
  }
  fs::path root() const { return dir_.path(); }
  IconLookupRoots roots() const {
    return IconLookupRoots{.data_dirs = {root() / "share"}, .pixmap_dirs = {root() / "pixmaps"},
                           .path_env = (root() / "bin").string(), .proc_root = root() / "proc"};
  }
  void program(const std::string& name) {
    std::ofstream(root() / "bin" / name) << "#!/bin/sh\n";
    ::chmod((root() / "bin" / name).c_str(), 0755);
  }
  static void png(const fs::path& path, std::string_view extra = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << placeholder_png() << extra;
  }
  void entry(const std::string& file, const std::string& body) {
    std::ofstream(root() / "share/applications" / file) << "[Desktop Entry]\nType=Application\n" << body;
  }
  AppIconService service() {
    return AppIconService([this] { return roots(); }, [this] { return now_; });
  }

  test::TempDir dir_{"gb-icons"};
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(AppIcons, FoundByEntryPathAndProcess) {
  AppIconService icons = service();
  struct Case {
    std::string name;
    std::optional<std::string> path;
    bool icon;
  };
  const std::vector<Case> cases = {
      {"foo editor", std::nullopt, true},                     // the entry's Name
      {"FooEdit.exe", std::nullopt, true},                    // its program, suffix dropped
      {"barapp", std::nullopt, true},                         // on PATH, icon named like it
      {"bazd", std::nullopt, true},                           // a running process
      {"nothing-like-it", std::nullopt, false},
      {"", std::nullopt, false},                              // would match everything
      {"x", (root() / "bin/fooedit").string(), true},         // a program an entry names
      {"x", (root() / "bin/barapp").string(), false},         // a program no entry names
      {"x", "/etc/passwd", false},
      {"x", (root() / "pixmaps/barapp.png").string(), false}, // a path is never opened itself
      {"x", "", false},
  };
  for (const Case& c : cases) {
    const AppIconService::Answer answer = icons.icon(c.name, c.path);
    EXPECT_EQ(!answer.placeholder, c.icon) << c.name << " " << c.path.value_or("-");
    EXPECT_EQ(answer.cache_control, c.icon ? "public, max-age=604800" : "public, max-age=300");
    EXPECT_TRUE(answer.png.starts_with("\x89PNG")) << c.name;
  }
}

TEST_F(AppIcons, IconNamesCannotLeaveTheIconFolders) {
  std::ofstream(root() / "secret.txt") << "not an icon";
  png(root() / "share/icons/hicolor/48x48/apps/real.png");
  struct Case {
    std::string icon;
    bool found;
  };
  const std::vector<Case> cases = {
      {"real", true},
      {"real.png", true},
      {"../../../../secret", false},
      {"..", false},
      {(root() / "secret.txt").string(), false},        // absolute, not a PNG
      {(root() / "pixmaps/bazd.png").string(), true},    // absolute PNG named by an entry
  };
  for (const Case& c : cases) EXPECT_EQ(find_icon_png(c.icon, roots()).has_value(), c.found) << c.icon;
}

TEST_F(AppIcons, FailuresAreRememberedForFiveMinutesWithinABound) {
  AppIconService icons = service();
  EXPECT_TRUE(icons.icon("Late App", std::nullopt).placeholder);
  entry("late.desktop", "Name=Late App\nIcon=bazd\n");
  EXPECT_TRUE(icons.icon("Late App", std::nullopt).placeholder) << "remembered: no new lookup";
  now_ += 301s;
  EXPECT_FALSE(icons.icon("Late App", std::nullopt).placeholder);

  // Past 100 entries, those five minutes old go; younger ones stay, up to the hard cap.
  for (int i = 0; i < 100; ++i) (void)icons.icon("missing-" + std::to_string(i), "/nope");
  EXPECT_EQ(icons.remembered_failures(), 100u);  // the 101st entry dropped the stale "Late App"
  now_ += 301s;
  (void)icons.icon("one-more", "/nope");
  EXPECT_EQ(icons.remembered_failures(), 1u);
  for (std::size_t i = 0; i < AppIconService::kHardCap + 50; ++i) (void)icons.icon("flood-" + std::to_string(i), "/nope");
  EXPECT_EQ(icons.remembered_failures(), AppIconService::kHardCap);
}

TEST(CompanionServer, ServesOnLoopbackUntilStopped) {
  base::Runtime runtime;
  std::atomic<int> focused{0};
  auto server = std::make_unique<CompanionServer>(
      runtime, CompanionHandlers{.focus = [&](FocusPayload) { ++focused; }, .icons = nullptr},
      CompanionServerOptions{.port = 0, .bind_attempts = 1, .bind_pause_unit = 10ms, .free_own_leftovers = false,
                             .proc_root = "/proc"});
  server->start();
  const std::optional<std::uint16_t> port = server->wait_listening(10s);
  ASSERT_TRUE(port);
  base::HttpRequest post;
  post.method = "POST";
  post.url = "http://127.0.0.1:" + std::to_string(*port) + "/focus";
  post.body = base::JsonBody{R"({"args":[],"deep_link_url":null})"};
  base::HttpClient client;
  auto answer = client.send(post);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"success":true,"message":"Window focused successfully"})");
  EXPECT_EQ(focused.load(), 1);

  // A body over the limit is answered, with the reason, before the connection closes.
  base::HttpRequest big = post;
  big.body = base::JsonBody{R"({"args":[")" + std::string(3 << 20, 'a') + R"("]})"};
  auto refused = client.send(big);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(focused.load(), 1);

  server->stop();
  auto after = base::HttpClient().send(post);  // a new connection
  EXPECT_FALSE(after) << "nothing listens after a stop";
  EXPECT_EQ(focused.load(), 1);
}

}  // namespace
}  // namespace glimmerbox::app
