// SIGTERM to the engine harness while a caller's long raw SQL statement runs: the statement is
// interrupted and answered, the harness ends by itself within a second with status 0, and every
// write it acknowledged before the signal is in the database afterwards.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/temp_dir.h"
#include "../support/engine_db.h"
#include "support/harness.h"

namespace glimmerbox::test {
namespace {

using namespace std::chrono_literals;

HttpReply post_request(std::uint16_t port, const std::string& target, const nlohmann::json& body) {
  return http_request(port, "POST", target, body.dump(), {{"content-type", "application/json"}});
}

TEST(EngineStopE2e, SigtermDuringALongRawSqlStatementEndsWithinASecondAndKeepsWhatWasAcknowledged) {
  TempDir dir("gb-stop-e2e");
  EngineHarness harness(dir.path(), {"--disable-vision", "--disable-audio"});
  const std::uint16_t port = harness.port();

  // Counts for ever: only its 10 s time limit, or the stop, ends it.
  const nlohmann::json endless = {
      {"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"}};
  auto statement = std::async(std::launch::async, [&]() -> std::optional<HttpReply> {
    try {
      return post_request(port, "/raw_sql", endless);
    } catch (const std::exception&) {
      return std::nullopt;  // the connection closed without an answer
    }
  });
  ASSERT_EQ(statement.wait_for(500ms), std::future_status::timeout) << "the statement ended by itself";

  // Writes acknowledged while it runs.
  std::vector<std::string> acknowledged;
  for (int i = 0; i < 5; ++i) {
    const std::string text = "acknowledged before the stop number " + std::to_string(i);
    const nlohmann::json add = {
        {"device_name", "headset"},
        {"content",
         {{"content_type", "transcription"}, {"data", {{"transcription", text}, {"transcription_engine", "test"}}}}}};
    const HttpReply added = post_request(port, "/add", add);
    ASSERT_EQ(added.status, 200u) << added.body;
    acknowledged.push_back(text);
  }
  ASSERT_EQ(statement.wait_for(0ms), std::future_status::timeout) << "the statement ended by itself";

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness.child().kill(SIGTERM));
  auto status = harness.child().wait(base::deadline_after(30s));
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_LT(took, 1s) << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";

  ASSERT_EQ(statement.wait_for(5s), std::future_status::ready);
  const std::optional<HttpReply> answer = statement.get();
  ASSERT_TRUE(answer) << "the statement's request got no answer";
  EXPECT_EQ(answer->status, 503u) << answer->body;
  EXPECT_NE(answer->body.find("raw SQL query was interrupted: the engine is stopping"), std::string::npos)
      << answer->body;

  for (const std::string& text : acknowledged) {
    EXPECT_EQ(text_on_engine_db(dir.path(), "SELECT count(*) FROM audio_transcriptions WHERE transcription = '" +
                                                text + "'"),
              "1")
        << text;
  }
}

}  // namespace
}  // namespace glimmerbox::test
