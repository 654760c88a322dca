// The verdict on missing programs: found only as executable files on PATH, a skip naming them
// outside CI and a failure naming them under CI.

#include "glimmerbox/test/require_tool.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::test {
namespace {

class RequireToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(bin_.path() / "gb-tool") << "#!/bin/sh\n";
    ::chmod((bin_.path() / "gb-tool").c_str(), 0755);
    std::ofstream(bin_.path() / "gb-plain") << "not executable\n";
    std::filesystem::create_directory(bin_.path() / "gb-folder");
    ::chmod((bin_.path() / "gb-folder").c_str(), 0755);
  }
  TempDir bin_{"gb-require-tool"};
};

TEST_F(RequireToolTest, FindsOnlyExecutableFilesOnPath) {
  ScopedEnv path("PATH", "/nonexistent-folder:" + bin_.path().string());
  EXPECT_EQ(find_tool("gb-tool"), bin_.path() / "gb-tool");
  EXPECT_EQ(find_tool((bin_.path() / "gb-tool").string()), bin_.path() / "gb-tool") << "a path is taken as it is";
  EXPECT_EQ(find_tool("gb-plain"), std::nullopt) << "not executable";
  EXPECT_EQ(find_tool("gb-folder"), std::nullopt) << "a folder";
  EXPECT_EQ(find_tool("gb-absent"), std::nullopt);
  EXPECT_EQ(find_tool(""), std::nullopt);
  EXPECT_EQ(find_tool((bin_.path() / "gb-plain").string()), std::nullopt);
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(find_tool("gb-tool"), std::nullopt) << "no PATH, no search";
}

TEST_F(RequireToolTest, MissingProgramsSkipOutsideCiAndFailUnderCi) {
  ScopedEnv path("PATH", bin_.path().string());
  struct Case {
    std::optional<std::string> ci;
    ToolCheck::Verdict verdict;
  };
  const Case cases[] = {
      {std::nullopt, ToolCheck::Verdict::kSkip},
      {"", ToolCheck::Verdict::kSkip},
      {"false", ToolCheck::Verdict::kSkip},
      {"true", ToolCheck::Verdict::kFail},
      {"1", ToolCheck::Verdict::kFail},
  };
  for (const Case& c : cases) {
    ScopedEnv ci("CI", c.ci);
    const std::string label = "CI=" + c.ci.value_or("<unset>");
    EXPECT_EQ(running_under_ci(), c.verdict == ToolCheck::Verdict::kFail) << label;

    const ToolCheck present = check_tools({"gb-tool"});
    EXPECT_EQ(present.verdict, ToolCheck::Verdict::kRun) << label;
    EXPECT_EQ(present.message, "") << label;

    const ToolCheck one = check_tools({"gb-tool", "Xvfb-missing"});
    EXPECT_EQ(one.verdict, c.verdict) << label;
    EXPECT_NE(one.message.find("program Xvfb-missing is not on PATH"), std::string::npos) << label << ": " << one.message;
    EXPECT_EQ(one.message.find("gb-tool"), std::string::npos) << "only the missing one is named: " << one.message;

    const ToolCheck two = check_tools({"sqlite3-missing", "gb-plain"});
    EXPECT_EQ(two.verdict, c.verdict) << label;
    EXPECT_NE(two.message.find("programs sqlite3-missing, gb-plain are not on PATH"), std::string::npos)
        << label << ": " << two.message;
  }
}

void require_absent_tool() { GLIMMERBOX_REQUIRE_TOOL("gb-tool", "gb-absent-tool"); }

// The macro itself: under CI a missing program is a fatal failure naming it; a present one lets
// the test go on.
TEST_F(RequireToolTest, MacroFailsUnderCiNamingTheProgram) {
  ScopedEnv path("PATH", bin_.path().string());
  ScopedEnv ci("CI", "true");
  EXPECT_FATAL_FAILURE(require_absent_tool(), "program gb-absent-tool is not on PATH");
}

TEST_F(RequireToolTest, MacroLetsTheTestRunWhenTheProgramIsThere) {
  ScopedEnv path("PATH", bin_.path().string());
  ScopedEnv ci("CI", "true");
  bool reached = false;
  [&] {
    GLIMMERBOX_REQUIRE_TOOL("gb-tool");
    reached = true;
  }();
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace glimmerbox::test
