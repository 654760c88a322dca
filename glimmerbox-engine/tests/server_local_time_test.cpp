// Local-time rendering: which strings are timestamps, the local text, the layer's switches.
// The process time zone is fixed to UTC+1 without daylight saving (POSIX "UTC-1").

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/local_time.h"

namespace glimmerbox::engine::server {
namespace {

class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC-1", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(LocalTimeTest, RecognisesOnlyUtcForms) {
  struct Case {
    std::string input;
    std::optional<std::string> local;
  } cases[] = {
      {"2025-03-01T13:05:09.5Z", "2025-03-01T14:05:09.500+01:00"},
      {"2025-03-01T13:05:09Z", "2025-03-01T14:05:09+01:00"},
      {"2025-03-01T13:05:09+00:00", "2025-03-01T14:05:09+01:00"},
      {"2025-03-01T13:05:09.000001Z", "2025-03-01T14:05:09.000001+01:00"},
      {"2025-03-01T13:05:09.123456789Z", "2025-03-01T14:05:09.123456789+01:00"},
      {"2025-03-01 13:05:09", "2025-03-01T14:05:09+01:00"},
      {"2025-03-01 13:05:09.123456", "2025-03-01T14:05:09.123456+01:00"},
      {"2025-03-01T13:05:09+01:00", std::nullopt},
      {"2025-03-01T13:05:09-00:00", std::nullopt},
      {"2025-03-01T13:05:09", std::nullopt},
      {"GMT-Z", std::nullopt},
      {"2025-02-30 13:05:09", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localize_timestamp(c.input), c.local) << c.input;
}

TEST_F(LocalTimeTest, ConvertsValuesNotNamesAndSortsMembers) {
  EXPECT_EQ(localize_json_text(R"({"name":"x","data":{"2025-03-01T13:05:09Z":"2025-03-01T13:05:09Z","n":1720000000}})"),
            R"({"data":{"2025-03-01T13:05:09Z":"2025-03-01T14:05:09+01:00","n":1720000000},"name":"x"})");
  EXPECT_EQ(localize_json_text("not json {"), "not json {");
  EXPECT_EQ(localize_json_text(R"(["2025-03-01 13:05:09", 1.50, true])"), R"(["2025-03-01T14:05:09+01:00",1.5,true])");
}

TEST_F(LocalTimeTest, UtcMachineWritesZeroOffsetNotZ) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(localize_timestamp("2025-03-01T13:05:09Z"), "2025-03-01T13:05:09+00:00");
}

TEST_F(LocalTimeTest, LayerHonoursTimezoneUtcAndContentType) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1});
  const std::string body = R"({"name":"n","data":"2025-03-01T13:05:09Z"})";
  auto run = [&](const std::string& target, std::string content_type) {
    Handler handler = [&](HttpRequest&) {
      HttpResponse response = HttpResponse::empty(200);
      if (!content_type.empty()) response.headers.set("content-type", content_type);
      response.headers.set("content-length", std::to_string(body.size()));
      response.body = body;
      return ready(std::move(response));
    };
    HttpRequest request = HttpRequest::make("GET", target);
    return runtime.block_on(local_time_layer(request, handler));
  };
  const std::string converted = R"({"data":"2025-03-01T14:05:09+01:00","name":"n"})";
  struct Case {
    std::string target, content_type, body;
  } cases[] = {
      {"/x?timezone=utc", "application/json", body},
      {"/x?start=x&timezone=UTC", "application/json", body},
      {"/x?timezone=Utc", "application/json", converted},
      {"/x?timezone%3Dutc", "application/json", converted},
      {"/x", "application/json; charset=utf-8", converted},
      {"/x", "text/plain", body},
      {"/x", "application/ld+json", body},
      {"/x", "", body},
  };
  for (const auto& c : cases) {
    HttpResponse response = run(c.target, c.content_type);
    EXPECT_EQ(response.body, c.body) << c.target << " " << c.content_type;
    EXPECT_EQ(response.headers.contains("content-length"), response.body == body) << c.target;
  }
}

}  // namespace
}  // namespace glimmerbox::engine::server
