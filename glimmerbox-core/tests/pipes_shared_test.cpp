// The data folder, the pipe permission record and the provider-error classification.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <time.h>
#include <unistd.h>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/data_dir.h"
#include "glimmerbox/core/pipes/llm_error.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "glimmerbox/core/pipes/pipe_config.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::core {
namespace {

using test::ScopedEnv;

TEST(DefaultDataDir, TakesTheVariableAsWrittenOrFallsBackToHome) {
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/data", "/srv/data"},                       // no ".brindlewood" appended
      {"relative-dir", "relative-dir"},                 // not made absolute
      {"  ", "  "},                                     // blanks count as a value
      {"", "/home/someone/.brindlewood"},               // empty: the default
      {std::string("bad\xff"), "/home/someone/.brindlewood"},  // not UTF-8: the default
      {std::nullopt, "/home/someone/.brindlewood"},
  };
  for (const Case& c : cases) {
    ScopedEnv data("GLIMMERBOX_DATA_DIR", c.value);
    EXPECT_EQ(default_data_dir(), c.expected) << c.value.value_or("<unset>");
  }
}

// Without a home folder the record never goes to the shared temporary folder, where another
// local user could have made ".brindlewood" first: a private runtime folder, or a refusal.
TEST(DefaultDataDir, WithoutAHomeIsTheRuntimeFolderOrNone) {
  struct Case {
    DataDirSources sources;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"/srv/data", std::nullopt, std::nullopt}, "/srv/data"},
      {{std::nullopt, "/home/a", "/run/user/7"}, "/home/a/.brindlewood"},
      {{std::nullopt, std::nullopt, "/run/user/7"}, "/run/user/7/.brindlewood"},
      {{"", std::nullopt, std::nullopt}, std::nullopt},
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = data_dir_from(c.sources);
    if (c.expected) {
      ASSERT_TRUE(found) << *c.expected;
      EXPECT_EQ(*found, *c.expected);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message,
                "no home folder to keep the data folder in: set HOME (or GLIMMERBOX_DATA_DIR to the folder to use)");
    }
  }
  // The runtime folder counts only when it is ours and no one else may enter it.
  test::TempDir dir;
  const auto runtime = dir.path() / "run";
  std::filesystem::create_directory(runtime);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  EXPECT_EQ(private_runtime_dir(), runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::all);
  EXPECT_EQ(private_runtime_dir(), std::nullopt) << "others may enter it";
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(runtime.c_str(), 4242, 4242), 0);
    EXPECT_EQ(private_runtime_dir(), std::nullopt) << "another user's";
  }
  ScopedEnv relative("XDG_RUNTIME_DIR", "run");
  EXPECT_EQ(private_runtime_dir(), std::nullopt);
}

TEST(DefaultDataDir, SeesAChangeOfTheVariableBetweenCalls) {
  ScopedEnv first("GLIMMERBOX_DATA_DIR", "/a");
  EXPECT_EQ(default_data_dir(), "/a");
  ::setenv("GLIMMERBOX_DATA_DIR", "/b", 1);
  EXPECT_EQ(default_data_dir(), "/b");
}

using pipes::PipeConfig;
using pipes::PipePermissions;

TEST(PipePermissions, ReadsTimeRanges) {
  struct Case {
    const char* text;
    std::optional<std::array<std::uint32_t, 4>> expected;
  };
  using R = std::array<std::uint32_t, 4>;
  const Case cases[] = {
      {"09:00-17:30", R{9, 0, 17, 30}},
      {"  09:00 - 17:30  ", R{9, 0, 17, 30}},
      {"22:00-06:00", R{22, 0, 6, 0}},  // start after end is kept
      {"+9:00-17:00", R{9, 0, 17, 0}},
      {"9:5-10:05", R{9, 5, 10, 5}},
      {"24:00-10:00", std::nullopt},
      {"9.00-17.00", std::nullopt},
      {"09:00-12:00-15:00", std::nullopt},
      {"09:00", std::nullopt},
      {"9: 00-10:00", std::nullopt},
      {"9:60-10:00", std::nullopt},
      {"4294967296:00-1:00", std::nullopt},  // overflows 32 bits
  };
  for (const Case& c : cases) {
    PipeConfig settings;
    settings.time_range = c.text;
    EXPECT_EQ(PipePermissions::from_config(settings).time_range, c.expected) << c.text;
  }
}

TEST(PipePermissions, ReadsDaysAndLowerCasesAppsOnly) {
  PipeConfig settings;
  settings.name = "digest";
  settings.days = "Mon, wed,FRIDAY";
  settings.allow_apps = {"Slack", "Google Chrome", "ÉDITEUR"};
  settings.allow_windows = {"*Inbox*"};
  settings.allow_content_types = {"ocr", "ocr", "audio"};
  const PipePermissions p = PipePermissions::from_config(settings);
  EXPECT_EQ(p.days, (std::set<std::uint8_t>{0, 2, 4}));
  EXPECT_EQ(p.allow_apps, (std::vector<std::string>{"slack", "google chrome", "éditeur"}));
  EXPECT_EQ(p.allow_windows, (std::vector<std::string>{"*Inbox*"}));
  EXPECT_EQ(p.allow_content_types.size(), 2u);

  for (const char* days : {"tues,weekdays", ""}) {
    settings.days = days;
    EXPECT_EQ(PipePermissions::from_config(settings).days, std::set<std::uint8_t>{}) << days;
  }
  settings.days.reset();
  EXPECT_FALSE(PipePermissions::from_config(settings).days.has_value());
}

TEST(PipePermissions, UnrestrictedOnlyWhenNothingLimitsTheRun) {
  PipeConfig settings;
  EXPECT_TRUE(PipePermissions::from_config(settings).is_unrestricted());
  settings.allow_raw_sql = false;
  EXPECT_FALSE(PipePermissions::from_config(settings).is_unrestricted());
  settings.allow_raw_sql = true;
  settings.days = "nonsense";  // present though empty: still a limit
  EXPECT_FALSE(PipePermissions::from_config(settings).is_unrestricted());
}

TEST(PipePermissions, JsonFormLeavesOutAnAbsentToken) {
  PipeConfig settings;
  settings.name = "p";
  settings.deny_content_types = {"audio"};
  PipePermissions p = PipePermissions::from_config(settings);
  EXPECT_EQ(p.to_json(),
            R"({"pipe_name":"p","allow_apps":[],"deny_apps":[],"allow_windows":[],"deny_windows":[],)"
            R"("allow_content_types":[],"deny_content_types":["audio"],"time_range":null,"days":null,)"
            R"("allow_raw_sql":true,"allow_frames":true})");
  p.pipe_token = pipes::make_pipe_token();
  ASSERT_EQ(p.pipe_token->size(), 24u);
  EXPECT_EQ(p.pipe_token->rfind("gb_pipe_", 0), 0u);
  EXPECT_NE(p.to_json().find(R"("pipe_token":"gb_pipe_)"), std::string::npos);
  EXPECT_NE(*p.pipe_token, pipes::make_pipe_token());
}

TEST(PipePermissions, MalformedLimitsRefuseTheRunInsteadOfBeingDropped) {
  struct Case {
    std::optional<std::string> time_range;
    std::optional<std::string> days;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"09:00-17:30", "mon, fri", nullptr},
      {std::nullopt, "mon,,fri", nullptr},  // an empty piece is not a name
      {std::nullopt, "", nullptr},          // present and empty: no day at all, a narrowing
      {"9.00-17.00", std::nullopt, "invalid time_range '9.00-17.00' (expected HH:MM-HH:MM)"},
      {"24:00-10:00", std::nullopt, "invalid time_range '24:00-10:00' (expected HH:MM-HH:MM)"},
      {std::nullopt, "mon,weekdays", "invalid days entry 'weekdays' (expected mon..sun or monday..sunday)"},
  };
  for (const Case& c : cases) {
    PipeConfig config;
    config.time_range = c.time_range;
    config.days = c.days;
    const auto checked = PipePermissions::check_config(config);
    if (c.error) {
      ASSERT_FALSE(checked.has_value()) << c.time_range.value_or("") << c.days.value_or("");
      EXPECT_EQ(checked.error().message, c.error);
    } else {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    }
  }
}

TEST(PipePermissions, AnyDataLimitTakesRawSqlAway) {
  PipeConfig config;
  EXPECT_TRUE(PipePermissions::from_config(config).raw_sql_allowed());
  PipeConfig by_app = config;
  by_app.deny_apps = {"Signal"};
  PipeConfig by_days = config;
  by_days.days = "mon";
  PipeConfig by_type = config;
  by_type.allow_content_types = {"ocr"};
  for (const PipeConfig& limited : {by_app, by_days, by_type}) {
    const auto p = PipePermissions::from_config(limited);
    EXPECT_TRUE(p.allow_raw_sql);  // the front matter allowed it
    EXPECT_FALSE(p.raw_sql_allowed());
  }
  PipeConfig frames_only = config;
  frames_only.allow_frames = false;  // not a data limit: SQL stays
  EXPECT_TRUE(PipePermissions::from_config(frames_only).raw_sql_allowed());
}

TEST(PipePermissions, RowFiltersMatchAppsWindowsAndTypes) {
  PipeConfig config;
  config.allow_apps = {"Slack", "Chrome"};
  config.deny_apps = {"chrome incognito"};
  config.allow_windows = {"*Inbox*", "standup"};
  config.deny_windows = {"*private*"};
  config.deny_content_types = {"audio"};
  const auto p = PipePermissions::from_config(config);
  EXPECT_TRUE(p.allows_app("slack"));
  EXPECT_TRUE(p.allows_app("Google Chrome"));      // contains an entry
  EXPECT_TRUE(p.allows_app("Sla"));                // an entry contains it
  EXPECT_FALSE(p.allows_app("Chrome Incognito"));  // deny first
  EXPECT_FALSE(p.allows_app("Terminal"));
  EXPECT_FALSE(p.allows_app(""));  // unknown app under an allow list
  EXPECT_TRUE(p.allows_window("Mail - INBOX (3)"));
  EXPECT_TRUE(p.allows_window("Daily Standup notes"));
  EXPECT_FALSE(p.allows_window("Inbox - private"));
  EXPECT_FALSE(p.allows_window("Calendar"));
  EXPECT_TRUE(p.allows_content_type("ocr"));
  EXPECT_FALSE(p.allows_content_type("audio"));
  EXPECT_TRUE(PipePermissions::from_config(PipeConfig{}).allows_app(""));
}

TEST(PipePermissions, TimeFilterUsesLocalTimeAndRunsOverMidnight) {
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  PipeConfig config;
  config.time_range = "22:00-06:00";
  config.days = "fri,sat";
  const auto p = PipePermissions::from_config(config);
  const auto at = [](const char* text) { return *base::parse_rfc3339(text); };
  EXPECT_TRUE(p.allows_time(at("2026-01-02T23:30:00Z")));   // Friday night
  EXPECT_TRUE(p.allows_time(at("2026-01-03T06:00:59Z")));   // Saturday, end minute included
  EXPECT_FALSE(p.allows_time(at("2026-01-03T06:01:00Z")));
  EXPECT_FALSE(p.allows_time(at("2026-01-02T12:00:00Z")));  // Friday noon
  EXPECT_FALSE(p.allows_time(at("2026-01-04T23:30:00Z")));  // Sunday
}

TEST(ClassifyLlmError, SortsProviderErrorsByTheirFirstMatchingGroup) {
  struct Case {
    const char* text;
    const char* kind;  // nullptr: not classified
  };
  const Case cases[] = {
      {"HTTP/1.1 429 Too Many Requests", "rate_limited"},
      {"Unauthorized", "auth_failed"},
      {"Model not found: gpt-9", "model_not_found"},
      {"Network unreachable", "network"},
      {"prompt is too long: 210000 tokens > 200000", "context_overflow"},
      {"rate limit and 401 both", "rate_limited"},  // first group wins
      {"AUTHOR field missing", "auth_failed"},      // plain substring test
      {"internal server error", nullptr},
  };
  for (const Case& c : cases) {
    const auto result = pipes::classify_llm_error(c.text);
    if (c.kind == nullptr) {
      EXPECT_FALSE(result.has_value()) << c.text;
    } else {
      ASSERT_TRUE(result.has_value()) << c.text;
      EXPECT_EQ(result->kind, c.kind) << c.text;
    }
  }
  EXPECT_EQ(pipes::classify_llm_error("401")->message, "authentication failed — check API key");
}

}  // namespace
}  // namespace glimmerbox::core
