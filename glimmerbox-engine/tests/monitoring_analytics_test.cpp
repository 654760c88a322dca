#include "glimmerbox/engine/monitoring/analytics.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process_env.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/loopback_http_server.h"

namespace glimmerbox::engine::monitoring {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::LoopbackHttpServer;

// Both ways of sending, from inside the runtime.
// (The properties come in as a parameter: g++ 12 cannot build braced JSON with string literals
// inside a coroutine body.)
base::Task<void> capture_then_send(std::string event, Json properties) {
  capture_analytics_event(event, properties);
  co_await send_engine_analytics_event(event, std::move(properties));
}

base::Task<void> capture(std::string event, Json properties) {
  capture_analytics_event(std::move(event), std::move(properties));
  co_return;
}

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every event of this process carries the configured identity, whichever test runs first.
    configure_analytics(true, "test-id-42", {server_.url(""), "phc_testkey"});
  }
  void TearDown() override { configure_analytics(false, "", {}); }

  // Waits (bounded) until the server has seen `n` requests.
  std::vector<test::ReceivedRequest> wait_for_requests(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_.requests().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return server_.requests();
  }

  LoopbackHttpServer server_{[](const test::ReceivedRequest&, LoopbackHttpServer::Connection& c) {
    c.respond(200, "{\"status\":1}");
  }};
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(AnalyticsTest, CapturedEventIsPostedWithTheEngineIdentityReplacingTheCallers) {
  ASSERT_EQ(analytics_distinct_id(), "test-id-42");
  runtime_.block_on(
      capture("search_performed", Json{{"distinct_id", "caller"}, {"$lib", "x"}, {"release", "y"}, {"results", 3}}));
  auto requests = wait_for_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/capture/");
  EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/json");
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body, (Json{{"api_key", "phc_testkey"},
                        {"event", "search_performed"},
                        {"properties",
                         {{"distinct_id", "test-id-42"},
                          {"$lib", "glimmerbox-engine"},
                          {"release", "0.3.185"},
                          {"results", 3}}}}));
}

base::Task<void> report_pipe_runs() {
  pipe_run_analytics_callback("digest", true, 12.5, std::nullopt);
  pipe_run_analytics_callback("notes", false, 300.0, std::string("timeout"));
  pipe_run_analytics_callback("odd", false, std::nan(""), std::string("crash"));
  co_return;
}

// A finished pipe run's event: the error type only when the run has one, a duration that is
// not a number as null.
TEST_F(AnalyticsTest, PipeRunsAreReportedWithTheirOutcome) {
  runtime_.block_on(report_pipe_runs());
  auto requests = wait_for_requests(3);
  ASSERT_EQ(requests.size(), 3u);
  std::map<std::string, Json> by_pipe;
  for (const auto& request : requests) {
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["event"], "pipe_scheduled_run");
    Json properties = body["properties"];
    for (const char* added : {"distinct_id", "$lib", "release"}) properties.erase(added);
    by_pipe[properties["pipe"].get<std::string>()] = properties;
  }
  EXPECT_EQ(by_pipe["digest"], (Json{{"pipe", "digest"}, {"success", true}, {"duration_secs", 12.5}}));
  EXPECT_EQ(by_pipe["notes"],
            (Json{{"pipe", "notes"}, {"success", false}, {"duration_secs", 300.0}, {"error_type", "timeout"}}));
  EXPECT_EQ(by_pipe["odd"],
            (Json{{"pipe", "odd"}, {"success", false}, {"duration_secs", nullptr}, {"error_type", "crash"}}));
}

TEST_F(AnalyticsTest, PropertiesThatAreNotAnObjectAreSentUnchanged) {
  for (const Json& properties : {Json::array({1, 2}), Json("text")}) {
    runtime_.block_on(send_engine_analytics_event("pipe_scheduled_run", properties));
  }
  auto requests = wait_for_requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Json::parse(requests[0].body)["properties"], Json::array({1, 2}));
  EXPECT_EQ(Json::parse(requests[1].body)["properties"], Json("text"));
}

TEST_F(AnalyticsTest, NothingIsSentWhenSwitchedOffOrWithoutAProjectKey) {
  struct Case {
    bool enabled;
    const char* key;
  };
  const Case cases[] = {{false, "phc_testkey"}, {true, ""}};
  for (const Case& c : cases) {
    configure_analytics(c.enabled, "", {server_.url(""), c.key});
    runtime_.block_on(capture_then_send("api_usage_5min", Json{{"request_count", 1}}));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AnalyticsTest, FailuresAndErrorAnswersNeverReachTheCaller) {
  LoopbackHttpServer failing([](const test::ReceivedRequest&, LoopbackHttpServer::Connection& c) {
    c.respond(500, "oops");
  });
  configure_analytics(true, "", {failing.url(""), "phc_testkey"});
  runtime_.block_on(send_engine_analytics_event("e", Json::object()));
  EXPECT_EQ(failing.requests().size(), 1u);

  // Nothing listens on the port of a server that is gone: the send gives up without waiting long.
  std::string unreachable;
  {
    LoopbackHttpServer gone([](const test::ReceivedRequest&, LoopbackHttpServer::Connection&) {});
    unreachable = gone.url("");
  }
  configure_analytics(true, "", {unreachable, "phc_testkey"});
  const auto start = std::chrono::steady_clock::now();
  runtime_.block_on(send_engine_analytics_event("e", Json::object()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST(AnalyticsIdentityTest, RandomUuidWhenTheVariableIsUnsetOrNotUtf8) {
  const std::optional<std::string> saved = base::process_env(kAnalyticsIdVariable);
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

  base::set_process_env(kAnalyticsIdVariable, std::nullopt);
  const std::string a = resolve_analytics_id();
  const std::string b = resolve_analytics_id();
  EXPECT_TRUE(std::regex_match(a, uuid_v4)) << a;
  EXPECT_NE(a, b) << "each resolution without a configured id is a fresh identity";

  base::set_process_env(kAnalyticsIdVariable, "\xff\xfe");
  EXPECT_TRUE(std::regex_match(resolve_analytics_id(), uuid_v4)) << "invalid UTF-8 counts as unset";

  // As the engine's start sets it, beside the environment.
  configure_analytics(false, "user-7", {});
  EXPECT_EQ(resolve_analytics_id(), "user-7");

  base::set_process_env(kAnalyticsIdVariable, saved);
}

}  // namespace
}  // namespace glimmerbox::engine::monitoring
