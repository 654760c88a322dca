// Router matching (literal before parameter, 404 and 405 answers, nesting, duplicates, layer
// order) and the route registrations checked against the route table.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/route_table.h"
#include "glimmerbox/engine/server/router.h"

namespace glimmerbox::engine::server {
namespace {

Handler named(std::string name) {
  return [name](HttpRequest& request) {
    std::string body = name;
    for (const auto& [key, value] : request.params) body += " " + key + "=" + value;
    return ready(HttpResponse::text(200, body));
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/frames/:frame_id"},        {"GET", "/frames/:frame_id/text"}, {"POST", "/frames/:frame_id/text"},
        {"GET", "/frames/next-valid"},       {"GET", "/frames/export"},         {"POST", "/frames/export"},
        {"POST", "/tags/vision/batch"},      {"POST", "/tags/:content_type/:id"}, {"DELETE", "/tags/:content_type/:id"},
        {"GET", "/search"},                  {"GET", "/"},
    };
    for (const auto& [method, path] : routes) ASSERT_TRUE(router_.add(method, path, named(method + " " + path)));
  }

  HttpResponse call(const std::string& method, const std::string& target) {
    HttpRequest request = HttpRequest::make(method, target);
    return runtime_.block_on(router_.handle(request));
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 1}};
  Router router_;
};

TEST_F(RouterTest, LiteralSegmentsWinOverParametersAndParametersAreDecoded) {
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/frames/next-valid", "GET /frames/next-valid"},
      {"GET", "/frames/export", "GET /frames/export"},
      {"POST", "/frames/export", "POST /frames/export"},
      {"GET", "/frames/42", "GET /frames/:frame_id frame_id=42"},
      {"GET", "/frames/7/text", "GET /frames/:frame_id/text frame_id=7"},
      {"POST", "/frames/7/text", "POST /frames/:frame_id/text frame_id=7"},
      // A literal branch that leads nowhere falls back to the parameter.
      {"GET", "/frames/export/text", "GET /frames/:frame_id/text frame_id=export"},
      {"POST", "/tags/vision/batch", "POST /tags/vision/batch"},
      {"POST", "/tags/audio/42", "POST /tags/:content_type/:id content_type=audio id=42"},
      {"DELETE", "/tags/audio/batch", "DELETE /tags/:content_type/:id content_type=audio id=batch"},
      {"GET", "/frames/a%20b", "GET /frames/:frame_id frame_id=a b"},
      {"GET", "/search?q=frames/1", "GET /search"},
      {"GET", "/", "GET /"},
  };
  for (const auto& c : cases) {
    HttpResponse response = call(c.method, c.target);
    EXPECT_EQ(response.status, 200u) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, UnknownPathIs404AndUnknownMethodIs405BothEmpty) {
  struct Case {
    std::string method, target;
    unsigned status;
  } cases[] = {
      {"GET", "/no-such-path", 404},   {"GET", "/search/", 404},       {"GET", "/frames/", 404},
      {"GET", "/frames/1/text/x", 404}, {"DELETE", "/search", 405},    {"PUT", "/frames/1/text", 405},
      {"POST", "/tags/vision/x/y", 404}, {"GET", "/tags/vision/batch", 405},
      // The path decides the route first: the literal route lacks DELETE.
      {"DELETE", "/tags/vision/batch", 405},
  };
  for (const auto& c : cases) {
    HttpResponse response = call(c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(response.headers.entries().empty());
  }
}

TEST_F(RouterTest, RefusesDuplicatesAndMalformedPatterns) {
  auto again = router_.add("GET", "/search", named("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, base::ErrorCode::kAlreadyExists);
  EXPECT_FALSE(router_.add("GET", "search", named("x")));
  EXPECT_FALSE(router_.add("GET", "/a//b", named("x")));
  EXPECT_FALSE(router_.add("GET", "/frames/:id/context", named("x")));  // :frame_id already here
  EXPECT_TRUE(router_.add("PUT", "/search", named("x")));
}

TEST_F(RouterTest, NestedRootAnswersTheBarePrefix) {
  Router power;
  ASSERT_TRUE(power.add("GET", "/", named("status")));
  ASSERT_TRUE(power.add("POST", "/", named("set")));
  Router sub;
  ASSERT_TRUE(sub.add("GET", "/:id/test", named("test")));
  ASSERT_TRUE(router_.nest("/power", power));
  ASSERT_TRUE(router_.nest("/connections", sub));
  EXPECT_EQ(call("GET", "/power").body, "status");
  EXPECT_EQ(call("POST", "/power").body, "set");
  EXPECT_EQ(call("GET", "/power/").status, 404u);
  EXPECT_EQ(call("GET", "/connections/notion/test").body, "test id=notion");
}

TEST_F(RouterTest, LaterLayersAreOutsideEarlierOnesAndSeeNotFound) {
  auto tag = [](std::string name) {
    return Layer([name](HttpRequest& request, const Handler& next) -> base::Task<HttpResponse> {
      return [](std::string n, HttpRequest& r, const Handler& inner) -> base::Task<HttpResponse> {
        HttpResponse response = co_await inner(r);
        response.headers.add("x-layer", n);
        co_return response;
      }(name, request, next);
    });
  };
  router_.layer(tag("inner"));
  router_.layer(tag("outer"));
  HttpResponse response = call("GET", "/no-such-path");
  EXPECT_EQ(response.status, 404u);
  ASSERT_EQ(response.headers.entries().size(), 2u);
  EXPECT_EQ(response.headers.entries()[0].second, "inner");
  EXPECT_EQ(response.headers.entries()[1].second, "outer");
}

TEST(RouteTable, HasTheDocumentedShape) {
  auto table = route_table();
  ASSERT_EQ(table.size(), 106u);
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  int documented = 0;
  int websockets = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].number, static_cast<int>(i) + 1);
    EXPECT_TRUE(pairs.insert({table[i].method, table[i].path}).second) << table[i].path;
    documented += table[i].documented ? 1 : 0;
    websockets += table[i].websocket ? 1 : 0;
  }
  EXPECT_EQ(documented, 83);
  EXPECT_EQ(websockets, 5);
}

TEST(ApiRouter, RegistersOnlyTableRowsEachOnce) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1});
  EngineServer server;
  server.data_dir = "/nonexistent-data-dir";
  auto api = runtime.block_on(build_api_router(server));
  ASSERT_TRUE(api) << api.error().message;
  // Groups register by area, so rows of one group need not be adjacent in the table; matching
  // does not depend on the order (literal segments win over parameters wherever they were added).
  std::set<int> seen;
  for (const auto& [method, path] : api->router.routes()) {
    auto spec = find_route_spec(method, path);
    ASSERT_TRUE(spec) << method << " " << path;
    EXPECT_TRUE(seen.insert(spec->number).second) << path;
  }
  // Every area built so far serves its rows.
  for (const auto& [method, path] : {std::pair{"GET", "/search"}, std::pair{"GET", "/frames/:frame_id"},
                                     std::pair{"POST", "/raw_sql"}, std::pair{"GET", "/stream/frames"},
                                     std::pair{"POST", "/data/delete-range"}}) {
    EXPECT_TRUE(api->router.match(method, path).kind != Router::Match::Kind::kNotFound) << path;
  }
  // The layered router answers through every layer.
  HttpRequest health = HttpRequest::make("GET", "/health");
  health.headers.set("host", "127.0.0.1:3030");
  HttpResponse answered = runtime.block_on(api->router.handle(health));
  EXPECT_EQ(answered.status, 200u);
  Router copy = api->router;
  HttpRequest again = HttpRequest::make("GET", "/vision/status");
  EXPECT_EQ(runtime.block_on(copy.handle(again)).status, 200u);
  // Without a power manager, /power is an unknown path.
  EXPECT_EQ(api->router.match("GET", "/power").kind, Router::Match::Kind::kNotFound);
  EXPECT_EQ(api->router.match("GET", "/health").kind, Router::Match::Kind::kFound);

  RouteRegistrar routes(api->router, api->state);
  auto outside = routes.add("GET", "/not-in-table", [](std::shared_ptr<ServerState>, HttpRequest&) {
    return ready(HttpResponse::empty(200));
  });
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "route GET /not-in-table is not in the route table");
}

}  // namespace
}  // namespace glimmerbox::engine::server
