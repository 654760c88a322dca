// The coding agent's one state as its folder shows it, and its package as the settings name it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "glimmerbox/core/agents/agent_status.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::core::agents {
namespace {

namespace fs = std::filesystem;

// What bun 1.4 prints when the registry has no such package.
constexpr const char* kRegistry404 =
    "pi installation failed: Resolving dependencies\nResolved, downloaded and extracted [1]\n"
    "error: GET http://127.0.0.1:48731/@scope%2fagent - 404\n";

TEST(AgentStatus, EachStateAsTheFolderShowsIt) {
  test::TempDir dir("gb-agent-status");
  AgentPaths paths;
  paths.data_dir = dir.path();
  paths.package = {"@scope/agent", "1.2.3"};
  const fs::path agent = paths.agent_dir();
  const std::string spec = "@scope/agent@1.2.3";
  struct Case {
    const char* what;
    bool entry, error_file, locked;
    AgentState state;
    std::string reason;
  } cases[] = {
      {"nothing yet", false, false, false, AgentState::kNotInstalled, "The coding agent " + spec + " is not installed."},
      {"a failed install", false, true, false, AgentState::kFailed,
       "The coding agent " + spec + " could not be installed: the package registry does not have it."},
      {"an install running", false, true, true, AgentState::kInstalling, "The coding agent " + spec + " is being installed."},
      // The entry script is what runs; an older failure's message no longer matters.
      {"installed", true, true, false, AgentState::kInstalled, ""},
      {"an upgrade running", true, false, true, AgentState::kInstalling, "The coding agent " + spec + " is being installed."},
  };
  for (const Case& c : cases) {
    fs::remove_all(agent);
    fs::create_directories(agent);
    if (c.entry) {
      fs::create_directories(paths.entry_script().parent_path());
      std::ofstream(paths.entry_script()) << "// entry";
    }
    if (c.error_file) record_install_outcome(paths, kRegistry404);
    int lock = -1;
    if (c.locked) {
      lock = ::open((agent / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    const AgentStatus status = read_agent_status(paths);
    EXPECT_EQ(status.state, c.state) << c.what;
    EXPECT_EQ(status.reason(), c.reason) << c.what;
    EXPECT_EQ(status.ready(), c.state == AgentState::kInstalled) << c.what;
    if (lock >= 0) ::close(lock);
  }
  // The JSON every reader passes on, keys sorted: the installer's words as the error, never in
  // the sentence.
  fs::remove_all(agent);
  record_install_outcome(paths, "boom");
  EXPECT_EQ(read_agent_status(paths).to_json(),
            R"({"error":"boom","package":"@scope/agent@1.2.3","reason":"The coding agent @scope/agent@1.2.3 could not )"
            R"(be installed.","state":"failed"})");
  // A successful install takes the message away.
  record_install_outcome(paths, "");
  EXPECT_EQ(read_agent_status(paths).state, AgentState::kNotInstalled);
  EXPECT_FALSE(fs::exists(agent / kInstallErrorFile));
}

// A person reads one sentence naming the cause; the registry's own words (addresses, bun's
// progress lines) stay the detail. Outputs as bun and npm print them.
TEST(AgentStatus, TheSentenceNamesTheCauseAndNeverCarriesTheInstallersOutput) {
  struct Case {
    const char* output;
    InstallFailure failure;
    const char* sentence_end;
  } cases[] = {
      {kRegistry404, InstallFailure::kRegistryMissing, ": the package registry does not have it."},
      {"pi installation failed: error: No version matching \"9.9.9\" found for specifier \"@scope/agent\"",
       InstallFailure::kRegistryMissing, ": the package registry does not have it."},
      {"pi installation failed: npm ERR! code E404", InstallFailure::kRegistryMissing,
       ": the package registry does not have it."},
      {"pi installation failed: Resolving dependencies\nerror: ConnectionRefused downloading package manifest @scope/agent",
       InstallFailure::kRegistryUnreachable, ": the package registry could not be reached."},
      {"pi installation failed: error: getaddrinfo ENOTFOUND registry.example", InstallFailure::kRegistryUnreachable,
       ": the package registry could not be reached."},
      {"bun not found — install from https://bun.sh", InstallFailure::kBunMissing,
       ": bun, the program that installs and runs it, was not found."},
      {"pi installation failed: error: EACCES: permission denied, mkdir", InstallFailure::kOther, "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_install_error(c.output), c.failure) << c.output;
    AgentStatus status{.state = AgentState::kFailed, .package = "@scope/agent@1.2.3", .error = std::string(c.output)};
    const std::string reason = status.reason();
    EXPECT_EQ(reason, std::string("The coding agent @scope/agent@1.2.3 could not be installed") + c.sentence_end) << c.output;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_LT(status.short_label().size(), 40u);
  }
}

TEST(AgentPackage, SettingsOverTheBuildAndTheEnvironmentOverBoth) {
  const AgentPackage build = [] {
    test::ScopedEnv name("GLIMMERBOX_AGENT_PACKAGE_NAME", std::nullopt);
    test::ScopedEnv version("GLIMMERBOX_AGENT_PACKAGE_VERSION", std::nullopt);
    return default_agent_package();
  }();
  struct Case {
    const char* what;
    std::optional<std::string> setting_name, setting_version, env_name, env_version;
    std::string name, version;
  } cases[] = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, std::nullopt, build.name, build.version},
      {"empty settings", "", "", std::nullopt, std::nullopt, build.name, build.version},
      {"settings", "@other/agent", "2.0.0-rc.1", std::nullopt, std::nullopt, "@other/agent", "2.0.0-rc.1"},
      {"environment wins", "@other/agent", "2.0.0", "plain-agent", "3.1.0", "plain-agent", "3.1.0"},
      // The name@version reaches bun as an argument and the name becomes folders: nothing else passes.
      {"a path as name", "../../evil", "--global", std::nullopt, std::nullopt, build.name, build.version},
      {"capitals and blanks", "@Scope/Agent", "1.0 ", std::nullopt, std::nullopt, build.name, build.version},
  };
  for (const Case& c : cases) {
    test::ScopedEnv name("GLIMMERBOX_AGENT_PACKAGE_NAME", c.env_name);
    test::ScopedEnv version("GLIMMERBOX_AGENT_PACKAGE_VERSION", c.env_version);
    const AgentPackage package = resolve_agent_package(c.setting_name, c.setting_version);
    EXPECT_EQ(package.name, c.name) << c.what;
    EXPECT_EQ(package.version, c.version) << c.what;
  }
}

}  // namespace
}  // namespace glimmerbox::core::agents
