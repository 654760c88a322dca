#include "glimmerbox/core/pipes/schedule.h"
#include "glimmerbox/test/timestamps.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_oracle.h"

namespace glimmerbox::core::pipes {
namespace {

using base::Timestamp;
using namespace std::chrono_literals;

using glimmerbox::test::at;

TEST(ParseEveryInterval, Forms) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"every 2h", 7200},       {"Every 2 Hours", 7200},  {"every 1 hour", 3600},  {"every 2hr", 7200},
      {"30m", 1800},            {"every 5 min", 300},     {"every 90 minutes", 5400}, {"every 5 mins", 300},
      {"every 45 sec", 45},     {"every 30s", 30},        {"every 10 seconds", 10}, {"  every\t+3m ", 180},
      {"every 0m", 0},          {"2h", 7200},             {"every 10 secs", std::nullopt},
      {"every 2hrs", std::nullopt}, {"every 1.5h", std::nullopt}, {"every h", std::nullopt},
      {"every", std::nullopt},  {"daily", std::nullopt},  {"manual", std::nullopt}, {"*/5 * * * *", std::nullopt},
      {"everyday", std::nullopt}, {"every -1h", std::nullopt}, {"every 1 2h", std::nullopt},
      {"every 18446744073709551615s", 18446744073709551615ull}, {"every 18446744073709551616s", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_every_interval(c.text), c.seconds) << c.text;
}

TEST(Schedule, DueByForm) {
  struct Case {
    std::string_view schedule;
    std::optional<std::string_view> last_run;
    std::string_view now;
    bool due;
  };
  const std::vector<Case> cases = {
      {"manual", std::nullopt, "2026-01-01T00:00:00Z", false},
      {"  Manual ", std::nullopt, "2026-01-01T00:00:00Z", false},
      {"every 1h", "2026-01-05T10:00:00Z", "2026-01-05T10:59:59Z", false},
      {"every 1h", "2026-01-05T10:00:00Z", "2026-01-05T11:00:00Z", true},
      {"every 1h", std::nullopt, "2026-01-05T10:00:00Z", true},  // never ran: due at once
      {"DAILY", "2026-01-05T08:10:00Z", "2026-01-06T08:09:59Z", false},
      {"daily", "2026-01-05T08:10:00Z", "2026-01-06T08:10:00Z", true},
      {"every 0m", "2026-01-05T10:00:00Z", "2026-01-05T10:00:00Z", true},
      {"every 5m", "2026-01-05T11:00:00Z", "2026-01-05T10:00:00Z", false},  // last run in the future
      // 0 9 * * * becomes 0 0 9 * * * *: a run at Monday 09:00:10 waits for Tuesday 09:00.
      {"0 9 * * *", "2026-01-05T09:00:10Z", "2026-01-06T08:59:59Z", false},
      {"0 9 * * *", "2026-01-05T09:00:10Z", "2026-01-06T09:00:00Z", true},
      {"@daily", std::nullopt, "1970-01-01T00:00:00Z", false},
      {"@daily", std::nullopt, "1970-01-02T00:00:00Z", true},
      {"every 2 days", std::nullopt, "2030-01-01T00:00:00Z", false},  // refused as cron: never
      {"0 0 0 31 2 *", std::nullopt, "2030-01-01T00:00:00Z", false},    // never fires
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schedule) + " now " + std::string(c.now));
    const Schedule s = parse_schedule(c.schedule);
    std::optional<Timestamp> last;
    if (c.last_run) last = at(*c.last_run);
    EXPECT_EQ(is_due(s, last, at(c.now)), c.due);
  }
  EXPECT_TRUE(std::holds_alternative<InvalidSchedule>(parse_schedule("every 2 days")));
  EXPECT_TRUE(std::holds_alternative<ManualSchedule>(parse_schedule("\u3000MANUAL\n")));
}

TEST(CronSchedule, RefusedExpressions) {
  struct Case {
    std::string_view expr;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"* * * *", "expected 5, 6 or 7 fields"},
      {"0 0 0 1 1 * 2030 x", "expected 5, 6 or 7 fields"},
      {"", "expected 5, 6 or 7 fields"},
      {"@midnight", "expected 5, 6 or 7 fields"},
      {"@daily 5", "expected 5, 6 or 7 fields"},
      {"60 * * * * *", "seconds field '60': 60 is outside 0-59"},
      {"* 24 * * *", "hours field '24'"},
      {"* * 0 * *", "day of month field '0'"},
      {"* * * 13 *", "month field '13'"},
      {"* * * * 8", "day of week field '8'"},
      {"0 0 0 * * * 1969", "year field '1969'"},
      {"0 0 0 * * * 2100", "year field '2100'"},
      {"0 22-2 * * *", "runs backwards"},
      {"*/0 * * * *", "bad step '0'"},
      {"*/x * * * *", "bad step 'x'"},
      {"1,,2 * * * *", "empty list item"},
      {"? * * * *", "minutes field '?'"},
      {"* * L * *", "'L' is not a value"},
      {"* * 15W * *", "'15W' is not a value"},
      {"* * * * 1#2", "'1#2' is not a value"},
      {"* * * JANUARY *", "'JANUARY' is not a value"},
      {"* * * * SUN-", "'' is not a value"},
  };
  for (const Case& c : cases) {
    const auto r = CronSchedule::parse(c.expr);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.expr << ": " << r.error().message;
  }
}

TEST(CronSchedule, NoFiringLeft) {
  EXPECT_EQ(CronSchedule::parse("0 0 0 31 2 *")->next_after(at("2026-01-01T00:00:00Z")), std::nullopt);
  EXPECT_EQ(CronSchedule::parse("0 0 0 1 1 * 2025")->next_after(at("2026-01-01T00:00:00Z")), std::nullopt);
  EXPECT_EQ(CronSchedule::parse("@hourly")->next_after(at("2099-12-31T23:00:00Z")), std::nullopt);
}

struct OracleCase {
  std::string ours;    // what we parse (5, 6 or 7 fields, or a shorthand)
  std::string theirs;  // what the oracle parses (at most 6 fields)
  std::string from;
  std::vector<int> years;  // for 7-field cases: the years the year field allows
};

// The next firings of each expression must be those of an independent cron library.
TEST(CronSchedule, AgreesWithIndependentCronLibrary) {
  GLIMMERBOX_REQUIRE_NPM_ORACLE("cron-parser");
  const std::vector<OracleCase> cases = {
      {"*/15 * * * *", "0 */15 * * * *", "2026-01-05T10:07:31Z", {}},
      {"0 */15 * * * *", "0 */15 * * * *", "2026-01-05T10:07:31Z", {}},
      {"0 9 * * *", "0 0 9 * * *", "2026-01-05T09:00:10Z", {}},
      {"0 9 * * 1-5", "0 0 9 * * 1-5", "2026-01-09T12:00:00Z", {}},
      {"30 2 * * MON,wed,Fri", "0 30 2 * * MON,wed,Fri", "2026-03-01T00:00:00Z", {}},
      {"0 0 13 * 5", "0 0 0 13 * 5", "2026-01-01T00:00:00Z", {}},   // both day fields: either
      {"0 0 ? * 7", "0 0 0 ? * 7", "2026-01-01T00:00:00Z", {}},     // 7 is Sunday
      {"0 0 * * 0-7", "0 0 0 * * 0-7", "2026-01-27T12:00:00Z", {}},
      {"0 0 * * 1/2", "0 0 0 * * 1/2", "2026-01-27T12:00:00Z", {}},
      {"0 0 * * */2", "0 0 0 * * */2", "2026-01-27T12:00:00Z", {}},
      {"0 0 */10 * 1", "0 0 0 */10 * 1", "2026-01-27T12:00:00Z", {}},
      {"0 0 5/10 * *", "0 0 0 5/10 * *", "2026-01-27T12:00:00Z", {}},
      {"0 0 1-31/10 * *", "0 0 0 1-31/10 * *", "2026-01-27T12:00:00Z", {}},
      {"0 0 5-7,20 * *", "0 0 0 5-7,20 * *", "2026-01-27T12:00:00Z", {}},
      {"0 0 1 JAN-MAR *", "0 0 0 1 JAN-MAR *", "2026-01-27T12:00:00Z", {}},
      {"0 0 29 2 *", "0 0 0 29 2 *", "2026-01-27T12:00:00Z", {}},
      {"59 23 31 12 *", "0 59 23 31 12 *", "2026-12-31T23:59:00Z", {}},
      {"*/20 */7 * * * *", "*/20 */7 * * * *", "2026-06-30T23:50:00.250Z", {}},
      {"10-20/5 0 0 * * *", "10-20/5 0 0 * * *", "2026-01-01T00:00:12Z", {}},
      {"@yearly", "@yearly", "2026-05-05T00:00:00Z", {}},
      {"@monthly", "@monthly", "2026-05-05T00:00:00Z", {}},
      {"@weekly", "@weekly", "2026-05-05T00:00:00Z", {}},
      {"@daily", "@daily", "2026-05-05T00:00:00Z", {}},
      {"@hourly", "@hourly", "2026-05-05T00:59:59.999Z", {}},
      {"0 0 12 1 * * 2027-2029/2", "0 0 12 1 * *", "2026-11-15T00:00:00Z", {2027, 2029}},
      {"0 30 6 * * MON 2026,2031", "0 30 6 * * MON", "2026-12-20T00:00:00Z", {2026, 2031}},
      {"0 0 0 29 2 ? *", "0 0 0 29 2 ?", "2026-01-01T00:00:00Z", {}},
  };
  constexpr int kCount = 6;
  nlohmann::json input = nlohmann::json::array();
  for (const OracleCase& c : cases) {
    nlohmann::json item = {{"expr", c.theirs}, {"from", c.from}, {"count", kCount}};
    if (!c.years.empty()) item["years"] = c.years;
    input.push_back(item);
  }
  const auto out = test::run_node_oracle("cron_oracle.js", input.dump());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const nlohmann::json answers = nlohmann::json::parse(*out);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OracleCase& c = cases[i];
    SCOPED_TRACE(c.ours + " after " + c.from);
    ASSERT_TRUE(answers[i].is_array()) << answers[i].dump();
    ASSERT_EQ(answers[i].size(), static_cast<std::size_t>(kCount));
    const auto cron = CronSchedule::parse(c.ours);
    ASSERT_TRUE(cron.has_value()) << cron.error().message;
    Timestamp t = at(c.from);
    for (const auto& expected : answers[i]) {
      const std::optional<Timestamp> next = cron->next_after(t);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(base::format_millis_z(*next), expected.get<std::string>());
      t = *next;
    }
  }
}

class RunContextHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "XST-5:30", 1);  // a fixed zone with a half-hour offset, no daylight saving
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(RunContextHeader, WindowAndLayout) {
  const Timestamp now = at("2026-03-01T20:00:00.700Z");  // already 2 March in the local zone
  EXPECT_EQ(build_run_context_header("every 30m", "Do it.", 3030, std::nullopt, std::nullopt, now),
            "Time range: 2026-03-01T19:30:00Z to 2026-03-01T20:00:00Z\n"
            "Date: 2026-03-02\n"
            "Timezone: XST (UTC+05:30)\n"
            "OS: linux\n"
            "Output directory: ./output/\n"
            "Glimmerbox API: http://localhost:3030\n"
            "\n"
            "Do it.");
  struct Case {
    std::string_view schedule;
    std::string_view start;
  };
  for (const Case& c : std::vector<Case>{{"every 12h", "2026-03-01T12:00:00Z"},
                                         {"daily", "2026-03-01T19:00:00Z"},
                                         {"manual", "2026-03-01T19:00:00Z"},
                                         {"0 9 * * *", "2026-03-01T19:00:00Z"},
                                         {"every 0m", "2026-03-01T20:00:00Z"}}) {
    const std::string text = build_run_context_header(c.schedule, "", 1, std::nullopt, std::nullopt, now);
    EXPECT_TRUE(text.starts_with("Time range: " + std::string(c.start) + " to 2026-03-01T20:00:00Z\n")) << text;
  }
  const std::string with_both =
      build_run_context_header("manual", "Body", 8080, std::string("Be brief."), std::string("Meeting: x"), now);
  EXPECT_TRUE(with_both.starts_with("System prompt:\nBe brief.\n\nTime range: ")) << with_both;
  EXPECT_TRUE(with_both.ends_with("Glimmerbox API: http://localhost:8080\nMeeting: x\nBody")) << with_both;
}

}  // namespace
}  // namespace glimmerbox::core::pipes
