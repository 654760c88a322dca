// get_env's allow-list, the hardware summary and the data-folder check, through a page's call.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "fake_shell.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

class SystemCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_system_commands(dispatcher_);
    dispatcher_.install();
    ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "home", .url = "app://localhost/home"}));
  }
  base::Runtime runtime_;
  fakes::FakeShell shell_;
  CommandDispatcher dispatcher_{shell_, runtime_};
};

// A page reads only harmless variables; a secret in the environment looks exactly like an unset
// variable.
TEST_F(SystemCommandsTest, GetEnvAnswersOnlyAllowListedNames) {
  test::ScopedEnv lang("LANG", "de_DE.UTF-8");
  test::ScopedEnv secret("DEEPGRAM_API_KEY", "dg_secret");
  test::ScopedEnv bad("LC_ALL", std::string("\xff\xfe"));
  EXPECT_EQ(shell_.invoke("home", "get_env", R"({"name":"LANG"})"), CommandAnswer(R"("de_DE.UTF-8")"));
  EXPECT_EQ(shell_.invoke("home", "get_env", R"({"name":"DEEPGRAM_API_KEY"})"), CommandAnswer(R"("")"));
  EXPECT_EQ(shell_.invoke("home", "get_env", R"({"name":"HOME"})"), CommandAnswer(R"("")"));
  EXPECT_EQ(shell_.invoke("home", "get_env", R"({"name":"LC_ALL"})"), CommandAnswer(R"("")"));
  EXPECT_EQ(shell_.invoke("home", "get_env", "{}").error(),
            "invalid args `name` for command `get_env`: command get_env missing required key name");
}

TEST_F(SystemCommandsTest, HardwareCapabilityReadsTheMachine) {
  const auto answer = shell_.invoke("home", "get_hardware_capability");
  ASSERT_TRUE(answer);
  const auto json = nlohmann::ordered_json::parse(*answer);
  EXPECT_EQ(json["cpuCores"], ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(json["totalMemoryGb"].get<double>(), 0.5);
  EXPECT_EQ(json["recommendedEngine"], "glimmerbox-cloud");
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hasGpu", "cpuCores", "totalMemoryGb", "isWeakForLargeModel",
                                            "recommendedEngine", "reason"}));
}

TEST_F(SystemCommandsTest, ValidateDataDir) {
  test::TempDir dir;
  const std::filesystem::path file = dir.path() / "a-file";
  std::ofstream(file) << "x";
  EXPECT_EQ(shell_.invoke("home", "validate_data_dir", R"({"path":""})").error(), "Path cannot be empty");
  EXPECT_EQ(shell_.invoke("home", "validate_data_dir", R"({"path":"Recordings"})").error(), "Path must be absolute");
  const auto on_file = shell_.invoke("home", "validate_data_dir", nlohmann::json{{"path", file.string()}}.dump());
  ASSERT_FALSE(on_file);
  EXPECT_TRUE(on_file.error().starts_with("Cannot create directory: ")) << on_file.error();
  const std::filesystem::path good = dir.path() / "rec";
  EXPECT_EQ(shell_.invoke("home", "validate_data_dir", nlohmann::json{{"path", good.string()}}.dump()),
            CommandAnswer("null"));
  EXPECT_TRUE(std::filesystem::is_directory(good / "data"));
  EXPECT_FALSE(std::filesystem::exists(good / ".brindlewood_probe"));
}

}  // namespace
}  // namespace glimmerbox::app
