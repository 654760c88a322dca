// The refusal log's budget: one line per source per interval however many refusals arrive,
// the count of those left out on the next line, outside text cut and escaped, and a bounded
// number of sources told apart.

#include "glimmerbox/base/refusal_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/log_observer.h"

namespace glimmerbox::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class RefusalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogConfig quiet;
    quiet.console = false;
    ASSERT_TRUE(init_logging(quiet));
    set_log_observer([this](const LogRecord& record) {
      if (record.target == "refusal::test") lines_.emplace_back(record.message);
    });
  }
  void TearDown() override { set_log_observer(nullptr); }

  RefusalLog make(std::size_t max_sources = 32) {
    return RefusalLog("refusal::test", {.interval = 60s, .max_sources = max_sources, .now = [this] { return now_; }});
  }

  std::chrono::steady_clock::time_point now_{};
  std::vector<std::string> lines_;
};

TEST_F(RefusalLogTest, AFloodFromOneSourceIsOneLineAnIntervalWithTheCount) {
  RefusalLog log = make();
  for (int i = 0; i < 10000; ++i) log.refused("cross-site request", "http://evil.example", "POST /pipes/p/run");
  now_ += 30s;
  log.refused("cross-site request", "http://evil.example", "POST /pipes/p/run");
  EXPECT_EQ(lines_.size(), 1u);
  now_ += 31s;
  log.refused("cross-site request", "http://evil.example", "POST /audio/stop");
  // A rebinding refusal is a source of its own.
  log.refused("request whose Host is not a loopback name", "evil.example:3030", "GET /health");
  EXPECT_THAT(lines_, ElementsAre(R"(refused a cross-site request from "http://evil.example": "POST /pipes/p/run")",
                                  R"(refused a cross-site request from "http://evil.example": "POST /audio/stop" )"
                                  R"((10000 more from it since the last report))",
                                  R"(refused a request whose Host is not a loopback name from "evil.example:3030": )"
                                  R"("GET /health")"));
}

TEST_F(RefusalLogTest, OutsideTextIsCutAndEscapedAndSourcesAreBounded) {
  RefusalLog log = make(2);
  log.refused("cross-site request", "http://a.example\n2025-01-01 INFO forged: line\x01" + std::string(200, 'x'),
              "POST /" + std::string(300, 'p'));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].find('\n'), std::string::npos);
  EXPECT_LT(lines_[0].size(), 300u);
  EXPECT_NE(lines_[0].find(R"("http://a.example\n2025-01-01 INFO forged: line\u0001)"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("(246 bytes)"), std::string::npos) << lines_[0];

  // Many sources within one interval: two told apart, the rest share one line.
  for (int i = 0; i < 100; ++i) log.refused("cross-site request", "http://s" + std::to_string(i) + ".example", "POST /x");
  EXPECT_EQ(lines_.size(), 3u);
  EXPECT_NE(lines_.back().find("(other sources)"), std::string::npos) << lines_.back();
}

}  // namespace
}  // namespace glimmerbox::base
