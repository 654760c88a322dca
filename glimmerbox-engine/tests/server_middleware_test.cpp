// The request layers through a real router built by build_api_router plus a few stub routes:
// Host and Origin guard, CORS, vault gate, pipe permissions with the token registry, request
// counting.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/middleware.h"
#include "glimmerbox/engine/server/pipe_route_access.h"
#include "glimmerbox/engine/server/route_table.h"

namespace glimmerbox::engine::server {
namespace {

TEST(HostAndOrigin, LoopbackHostsOnly) {
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"localhost", true},       {"LOCALHOST:3030", true},   {"127.0.0.1", true},     {"127.0.0.1:3030", true},
      {"127.1.2.3:80", true},    {"[::1]", true},            {"[::1]:3030", true},    {"evil.example", false},
      {"evil.example:3030", false}, {"localhost.evil.example", false}, {"128.0.0.1", false},
      {"127.0.0.256", false},    {"127.0.0", false},         {"localhost:abc", false}, {"", false},
      {"0.0.0.0:3030", false},   {"[::2]:3030", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.allowed) << c.host;
}

TEST(HostAndOrigin, AllowedOrigins) {
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173", true}, {"http://127.0.0.1:3030", true}, {"https://localhost", true},
      {"http://[::1]:8080", true},     {"app://localhost", true},       {"https://example.com", false},
      {"http://localhost.example.com", false}, {"null", false},         {"file://", false},
      {"http://user@localhost", false}, {"http://localhost/path", false}, {"ftp://localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(c.origin), c.allowed) << c.origin;
}

class LayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.data_dir = "/nonexistent-data-dir";
    server_.pipe_token_registry = registry_;
    server_.vault = vault_;
    auto api = runtime_.block_on(build_api_router(server_));
    ASSERT_TRUE(api) << api.error().message;
    state_ = api->state;
    // Stub routes standing in for handlers of other areas, so the pipe rules can be seen to
    // pass or refuse; registered before the layers, like real routes.
    Router router;
    for (const char* path : {"/data/delete-range", "/raw_sql", "/frames/export", "/frames/:frame_id/ocr",
                             "/speakers/search", "/speakers/merge", "/audio/list", "/search", "/pipes/:id/run",
                             "/pipes", "/vault/status", "/vault/lock", "/health", "/meetings/:id", "/memories",
                             "/memories/:id"}) {
      for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
        ASSERT_TRUE(router.add(method, path, [](HttpRequest& request) {
          HttpResponse response = HttpResponse::text(200, "handler");
          if (request.pipe_permissions) response.headers.set("x-pipe", "yes");
          return ready(std::move(response));
        }));
      }
    }
    apply_request_layers(router, state_);
    router_ = router;
  }

  HttpResponse call(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}, bool upgrade = false) {
    HttpRequest request = HttpRequest::make(method, target);
    for (const auto& [k, v] : headers) request.headers.add(k, v);
    request.websocket_upgrade = upgrade;
    return runtime_.block_on(router_.handle(request));
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<PipeTokenRegistry> registry_ = std::make_shared<PipeTokenRegistry>();
  std::shared_ptr<VaultStateCell> vault_ = std::make_shared<VaultStateCell>(VaultState::kNone);
  EngineServer server_;
  std::shared_ptr<ServerState> state_;
  Router router_;
};

TEST_F(LayersTest, ForeignHostRefusedAndForeignWebSocketOriginRefused) {
  EXPECT_EQ(call("GET", "/search", {{"Host", "evil.example"}}).status, 403u);
  EXPECT_EQ(call("GET", "/search", {{"Host", "127.0.0.1:3030"}}).status, 200u);
  EXPECT_EQ(call("GET", "/search").status, 200u);  // HTTP/1.0 clients may send no Host
  EXPECT_EQ(call("GET", "/search", {{"Origin", "https://example.com"}}, true).status, 403u);
  EXPECT_EQ(call("GET", "/search", {{"Origin", "http://localhost:1420"}}, true).status, 200u);
  EXPECT_EQ(call("GET", "/search", {}, true).status, 200u);
  // A plain request from a foreign page is served, but without CORS headers the browser keeps
  // the answer from the page.
  HttpResponse plain = call("GET", "/search", {{"Origin", "https://example.com"}});
  EXPECT_EQ(plain.status, 200u);
  EXPECT_FALSE(plain.headers.contains("access-control-allow-origin"));
}

// Browsers send a form POST or a no-cors fetch to any site without a preflight: a page on
// another site must not reach a route that changes something. Native clients send no Origin.
TEST_F(LayersTest, WritesFromForeignPagesRefused) {
  const std::optional<std::string> none;
  struct Case {
    std::string method;
    std::optional<std::string> origin, fetch_site;
    unsigned status;
  } cases[] = {
      // Native clients: no Origin, no Sec-Fetch-Site.
      {"POST", none, none, 200},
      {"PUT", none, none, 200},
      {"DELETE", none, none, 200},
      // Foreign pages, whatever the write method or what the browser says about the site.
      {"POST", "https://evil.example", none, 403},
      {"PUT", "http://evil.example:3030", "cross-site", 403},
      {"DELETE", "https://evil.example", "same-site", 403},
      {"PATCH", "https://evil.example", none, 403},
      {"POST", "http://localhost.evil.example", none, 403},
      {"POST", "http://127.0.0.1.evil.example:3030", none, 403},
      // Opaque origins (sandboxed frames, file: pages, cross-site redirects) say "null".
      {"POST", "null", none, 403},
      {"POST", "", none, 403},
      // Loopback pages on any port and the app's own pages, even where the browser counts
      // them as another site (app:// or localhost against 127.0.0.1).
      {"POST", "http://localhost:5173", none, 200},
      {"DELETE", "http://127.0.0.1:3030", "same-origin", 200},
      {"PUT", "http://localhost:1420", "cross-site", 200},
      {"POST", "app://localhost", "cross-site", 200},
      // Without Origin, Sec-Fetch-Site decides.
      {"POST", none, "cross-site", 403},
      {"DELETE", none, "Cross-Site", 403},
      {"POST", none, "same-site", 200},
      {"POST", none, "same-origin", 200},
      {"POST", none, "none", 200},
      // Reads stay open to every page: CORS keeps the answer from a foreign one.
      {"GET", "https://evil.example", "cross-site", 200},
      {"HEAD", "https://evil.example", "cross-site", 200},
      {"OPTIONS", "https://evil.example", "cross-site", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", "127.0.0.1:3030"}};
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    if (c.fetch_site) headers.emplace_back("Sec-Fetch-Site", *c.fetch_site);
    const std::string label = c.method + " origin=" + c.origin.value_or("-") + " site=" + c.fetch_site.value_or("-");
    HttpResponse response = call(c.method, "/data/delete-range", headers);
    EXPECT_EQ(response.status, c.status) << label;
    if (c.status == 403) {
      EXPECT_EQ(response.body, "Forbidden: cross-site request") << label;
    } else if (c.method != "OPTIONS") {
      EXPECT_EQ(response.body, "handler") << label;
    }
  }
  // The same rule guards WebSocket upgrades, which browsers do not check against CORS.
  EXPECT_EQ(call("GET", "/search", {{"Sec-Fetch-Site", "cross-site"}}, true).status, 403u);
  EXPECT_EQ(call("GET", "/search", {{"Origin", "app://localhost"}, {"Sec-Fetch-Site", "cross-site"}}, true).status,
            200u);
}

TEST_F(LayersTest, CorsForLoopbackOriginsOnly) {
  HttpResponse local = call("GET", "/search", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(local.headers.get("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(local.headers.get("access-control-expose-headers"), "content-type,cache-control");
  EXPECT_EQ(local.headers.get("vary"), "origin, access-control-request-method, access-control-request-headers");

  HttpResponse preflight = call("OPTIONS", "/search", {{"Origin", "app://localhost"}});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_TRUE(preflight.body.empty());
  EXPECT_EQ(preflight.headers.get("access-control-allow-origin"), "app://localhost");
  EXPECT_EQ(preflight.headers.get("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.headers.get("access-control-allow-headers"), "*");

  HttpResponse foreign = call("OPTIONS", "/search", {{"Origin", "https://example.com"}});
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_FALSE(foreign.headers.contains("access-control-allow-origin"));
  EXPECT_FALSE(foreign.headers.contains("access-control-allow-methods"));
}

TEST_F(LayersTest, VaultGateRefusesWhileLockedExceptExemptPaths) {
  vault_->set(VaultState::kLocked);
  struct Case {
    std::string method, target;
    unsigned status;
  } cases[] = {
      {"GET", "/health", 200},        {"GET", "/vault/status", 200}, {"GET", "/health/", 423},
      {"GET", "/vault", 423},         {"GET", "/search", 423},       {"GET", "/no-such-path", 423},
      {"OPTIONS", "/search", 200},
  };
  for (const auto& c : cases) {
    HttpResponse response = call(c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    if (c.status == 423) {
      EXPECT_EQ(response.body, R"({"error":"vault is locked"})");
    }
  }
  // The gate runs before the permission layer.
  registry_->insert("gb_pipe_00ff", std::make_shared<PipePermissions>());
  EXPECT_EQ(call("POST", "/data/delete-range", {{"authorization", "Bearer gb_pipe_00ff"}}).status, 423u);
  vault_->set(VaultState::kMigrating);
  EXPECT_EQ(call("GET", "/search").status, 200u);
}

TEST_F(LayersTest, PipePermissionRules) {
  auto everything = std::make_shared<PipePermissions>();
  everything->allow_raw_sql = true;
  everything->allow_frames = true;
  registry_->insert("gb_pipe_all", everything);
  auto narrow = std::make_shared<PipePermissions>();
  narrow->allow_content_types = {"ocr"};  // a data limit: no raw SQL although allowed
  narrow->allow_frames = false;
  registry_->insert("gb_pipe_narrow", narrow);
  auto no_audio = std::make_shared<PipePermissions>();
  no_audio->deny_content_types = {"audio"};
  registry_->insert("gb_pipe_noaudio", no_audio);
  registry_->insert("gb_pipe_old", everything, base::Clock::now() - std::chrono::seconds(1));

  const std::string mutation = "data mutation is not permitted for pipes";
  const std::string raw = "raw SQL access is not permitted for this pipe";
  const std::string frames = "frame/screenshot access is not permitted for this pipe";
  const std::string audio = "audio/speaker access is not permitted for this pipe";
  const std::string change = "this change is not permitted for pipes";
  const std::string malformed = R"(malformed pipe token: send "Authorization: Bearer <token>")";
  struct Case {
    std::string method, target, authorization;
    unsigned status;
    std::string body;
  } cases[] = {
      // No token, or a credential that is no pipe token: unrestricted (native tools).
      {"POST", "/data/delete-range", "", 200, "handler"},
      {"POST", "/data/delete-range", "Bearer other-token", 200, "handler"},
      // A pipe token in any other form is refused, never read as no token at all.
      {"POST", "/data/delete-range", "bearer gb_pipe_all", 401, malformed},
      {"POST", "/data/delete-range", "Bearer  gb_pipe_all", 401, malformed},
      {"POST", "/data/delete-range", "Basic gb_pipe_all", 401, malformed},
      {"POST", "/data/delete-range", "Bearer GB_PIPE_ALL", 401, malformed},
      {"POST", "/data/delete-range", "Bearer\tgb_pipe_all", 401, malformed},
      {"POST", "/data/delete-range", "Bearer gb_pipe_all x", 401, malformed},
      {"POST", "/data/delete-range", "Bearer gb_pipe_all\xc3\xa9", 401, malformed},
      // A pipe token that is not registered, or no longer valid, is refused.
      {"GET", "/search", "Bearer gb_pipe_unknown", 401, "unknown pipe token"},
      {"GET", "/search", "Bearer gb_pipe_old", 401, "pipe token has expired"},
      // Mutations are never allowed, whatever the permissions; the query is not the path.
      {"POST", "/data/delete-range?start=x", "Bearer gb_pipe_all", 403, mutation},
      {"POST", "/speakers/merge", "Bearer gb_pipe_noaudio", 403, mutation},
      {"POST", "/raw_sql", "Bearer gb_pipe_narrow", 403, raw},
      {"POST", "/raw_sql", "Bearer gb_pipe_all", 200, "handler"},
      // Not the raw SQL path for the rule; the router then answers it as unknown.
      {"POST", "/raw_sql/", "Bearer gb_pipe_narrow", 404, ""},
      {"GET", "/frames/export", "Bearer gb_pipe_narrow", 403, frames},
      {"GET", "/frames/123/ocr", "Bearer gb_pipe_narrow", 403, frames},
      {"GET", "/search?content_type=frames", "Bearer gb_pipe_narrow", 200, "handler"},
      {"GET", "/speakers/search", "Bearer gb_pipe_narrow", 403, audio},
      {"GET", "/speakers/search", "Bearer gb_pipe_noaudio", 403, audio},
      {"GET", "/speakers/search", "Bearer gb_pipe_all", 200, "handler"},
      {"GET", "/audio/list", "Bearer gb_pipe_noaudio", 200, "handler"},
      // Pipe management and the user's own state stay with the user, whatever the permissions.
      {"POST", "/pipes/other/run", "Bearer gb_pipe_all", 403, "pipe management is not permitted for pipes"},
      {"GET", "/pipes", "Bearer gb_pipe_all", 200, "handler"},
      {"POST", "/vault/lock", "Bearer gb_pipe_all", 403, change},
      {"GET", "/vault/status", "Bearer gb_pipe_all", 200, "handler"},
      {"DELETE", "/meetings/4", "Bearer gb_pipe_all", 403, change},
      {"PUT", "/meetings/4", "Bearer gb_pipe_all", 403, change},
      {"GET", "/meetings/4", "Bearer gb_pipe_all", 200, "handler"},
      {"DELETE", "/memories/4", "Bearer gb_pipe_all", 403, change},
      {"POST", "/memories", "Bearer gb_pipe_all", 200, "handler"},
      {"HEAD", "/memories/4", "Bearer gb_pipe_all", 200, "handler"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) headers.emplace_back("authorization", c.authorization);
    HttpResponse response = call(c.method, c.target, headers);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target << " " << c.authorization;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.target << " " << c.authorization;
    if (c.status == 403) {
      EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Two credentials are refused whoever sends them: which one counts would be anyone's guess.
  for (const auto& second : {"Bearer gb_pipe_all", "Basic dXNlcjpwdw==", ""}) {
    const HttpResponse twice =
        call("GET", "/search", {{"Authorization", "Bearer other-token"}, {"authorization", second}});
    EXPECT_EQ(twice.status, 400u) << second;
    EXPECT_EQ(twice.body, "more than one Authorization header: send exactly one");
  }
  // The handler sees the permissions of the run that called it.
  EXPECT_EQ(call("GET", "/search", {{"authorization", "Bearer gb_pipe_all"}}).headers.get("x-pipe"), "yes");
  registry_->remove("gb_pipe_all");
  EXPECT_EQ(call("GET", "/search", {{"authorization", "Bearer gb_pipe_all"}}).status, 401u);
}

// Every route the engine may serve says what a pipe may do with it: a route added without a
// side fails here by name, before a pipe can call it unchecked. The router built for a real
// engine serves only rows of the route table, so walking the table covers it.
TEST(PipeRouteAccess, EveryRouteTakesASideAndNoSideIsStale) {
  const auto table = pipe_route_access_table();
  for (const RouteSpec& route : route_table()) {
    const auto side = std::find_if(table.begin(), table.end(), [&](const PipeRouteAccess& a) {
      return a.method == route.method && a.path == route.path;
    });
    EXPECT_NE(side, table.end()) << route.method << " " << route.path
                                 << " has no side in pipe_route_access_table (pipe_route_access.cpp)";
  }
  for (const PipeRouteAccess& access : table) {
    EXPECT_TRUE(find_route_spec(access.method, access.path))
        << access.method << " " << access.path << " is in pipe_route_access_table but not in the route table";
    // A route a pipe may call that names a frame in its path checks that frame; one that names
    // a pipe (its settings or its runs) checks the pipe.
    const bool allowed = access.access == PipeAccess::kRead || access.access == PipeAccess::kWrite;
    if (allowed && access.path.find(":frame_id") != std::string_view::npos) {
      EXPECT_EQ(access.items, PipeItems::kFrame) << access.method << " " << access.path;
    }
    if (allowed && (access.path == "/pipes/:id" || access.path.starts_with("/pipes/:id/"))) {
      EXPECT_EQ(access.items, PipeItems::kOwnPipe) << access.method << " " << access.path;
    }
  }
  // A request finds its route's side the way the router finds the route: literal segments
  // first, the method matters, and a path no route has is a read only for reading methods.
  struct Case {
    const char* method;
    const char* path;
    PipeAccess access;
  } cases[] = {
      {"POST", "/meetings/merge", PipeAccess::kStateChange},   {"GET", "/meetings/merge", PipeAccess::kRead},
      {"GET", "/frames/next-valid", PipeAccess::kRead},        {"POST", "/frames/export", PipeAccess::kWrite},
      {"DELETE", "/pipes/store/x", PipeAccess::kPipeManagement}, {"HEAD", "/health", PipeAccess::kRead},
      {"POST", "/speakers/merge", PipeAccess::kDataMutation},  {"POST", "/no/such/route", PipeAccess::kStateChange},
      {"GET", "/no/such/route", PipeAccess::kRead},            {"POST", "/tags/ocr/7", PipeAccess::kWrite},
  };
  for (const Case& c : cases) EXPECT_EQ(pipe_access_of(c.method, c.path), c.access) << c.method << " " << c.path;
}

TEST_F(LayersTest, CountsEveryRequestPastCorsOnce) {
  const auto before = state_->api_request_count->load();
  call("GET", "/search");
  call("GET", "/no-such-path");
  call("OPTIONS", "/search");  // answered by CORS
  EXPECT_EQ(state_->api_request_count->load() - before, 2u);
}

}  // namespace
}  // namespace glimmerbox::engine::server
