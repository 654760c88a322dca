// Installing the coding agent with bun: the seeded package.json, the pinned install with its
// lockfile, the repair from that lockfile, a registry that refuses the package, and the stop
// of an install that waits.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "fake_agent.h"
#include "recording_sink.h"
#include "glimmerbox/core/agents/agent_status.h"
#include "glimmerbox/core/agents/installer.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/silent_listener.h"
#include "glimmerbox/test/loopback_http_server.h"

namespace glimmerbox::core::agents {
namespace {

namespace fs = std::filesystem;

using testing::FakeAgentTest;
using testing::RecordingSink;

constexpr const char* kSeeded = "{\n  \"overrides\": {\n    \"hosted-git-info\": {\n      \"lru-cache\": \"^10.0.0\"\n    }\n  }\n}";

TEST(SeedPackageJson, AddsTheOverrideOnlyWhereItIsMissing) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
    std::string after;
  };
  const Case cases[] = {
      {"new file", std::nullopt, kSeeded},
      {"object without override", R"({"name":"x","dependencies":{"a":"1"}})",
       "{\n  \"dependencies\": {\n    \"a\": \"1\"\n  },\n  \"name\": \"x\",\n  \"overrides\": {\n    \"hosted-git-info\": "
       "{\n      \"lru-cache\": \"^10.0.0\"\n    }\n  }\n}"},
      {"word in a value", R"({"description":"no overrides here"})", R"({"description":"no overrides here"})"},
      {"not JSON", "{broken", "{broken"},
      {"array", "[1, 2]", "[\n  1,\n  2\n]"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    if (c.before) std::ofstream(dir.path() / "package.json") << *c.before;
    seed_pi_package_json(dir.path());
    EXPECT_EQ(test::read_file(dir.path() / "package.json"), c.after) << c.name;
  }
}


TEST_F(FakeAgentTest, InstallsThePinnedPackageWithOverrideAndLockfile) {
  const fs::path dir = paths_.agent_dir();
  EXPECT_TRUE(is_installed(paths_));
  EXPECT_EQ(pi_check_json(paths_), R"({"available":true,"path":")" + paths_.entry_script().string() + "\"}");
  const std::string manifest = test::read_file(dir / "package.json");
  EXPECT_NE(manifest.find("\"lru-cache\": \"^10.0.0\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(tarball_.string()), std::string::npos) << manifest;
  ASSERT_TRUE(fs::exists(dir / "bun.lock"));

  // The pinned version is there: nothing runs and nothing is rewritten.
  paths_.package.version = "0.57.1";
  const auto lock_time = fs::last_write_time(dir / "bun.lock");
  test::LogCapture log(kAgentLogTarget);
  ASSERT_TRUE(ensure_installed(paths_));
  EXPECT_TRUE(log.contains("debug: pi already installed"));
  EXPECT_EQ(fs::last_write_time(dir / "bun.lock"), lock_time);

  // Another pinned version replaces the installed one; here the registry refuses it.
  {
    test::LoopbackHttpServer registry([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
      c.respond(404, "{}");
    });
    AgentPaths newer = paths_;
    newer.package.version = "0.58.0";
    newer.install_env.emplace_back("NPM_CONFIG_REGISTRY", registry.url("/"));
    auto upgraded = ensure_installed(newer);
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(upgraded.error().message.rfind("pi installation failed: ", 0), 0u);
    EXPECT_TRUE(log.contains("info: local pi version 0.57.1 differs from expected 0.58.0"));
    EXPECT_TRUE(is_installed(paths_));  // the refused upgrade left the installed agent alone
  }

  // The repair reinstalls from the lockfile and keeps it.
  fs::remove_all(dir / "node_modules");
  auto repaired = repair_agent(paths_);
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_TRUE(is_installed(paths_));
  EXPECT_TRUE(fs::exists(dir / "bun.lock"));
}

class RefusedInstallTest : public FakeAgentTest {
 protected:
  RefusedInstallTest() { install_fake_ = false; }
};

TEST_F(RefusedInstallTest, RegistryRefusalIsLoggedAndReportedAsNotInstalled) {
  test::LoopbackHttpServer registry([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(404, R"({"error":"Not found"})", {{"Content-Type", "application/json"}});
  });
  paths_.install_env.emplace_back("NPM_CONFIG_REGISTRY", registry.url("/"));
  test::LogCapture log(kAgentLogTarget);
  RecordingSink events;
  install_for_user_interface(paths_, paths_.package.spec(), events);

  EXPECT_EQ(events.payloads("pi_installed"), std::vector<std::string>{"false"});
  EXPECT_EQ(events.events().size(), 1u);
  EXPECT_FALSE(is_installed(paths_));
  const auto errors = log.texts("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("pi installation failed: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("404"), std::string::npos) << errors[0];
  EXPECT_FALSE(registry.requests().empty());
  // Every reader learns why from the folder: the registry's refusal as bun reported it.
  const AgentStatus status = read_agent_status(paths_);
  EXPECT_EQ(status.state, AgentState::kFailed);
  EXPECT_EQ(status.error, errors[0]);
  // The folder was seeded before bun ran, so the next attempt starts from the override.
  EXPECT_EQ(test::read_file(paths_.agent_dir() / "package.json"), kSeeded);
}

// An engine that stops must not wait for an install: bun waiting on a registry that never
// answers ends as soon as the stop is asked for, and so does an install still waiting for
// another install's hold on the folder. A stopped install records no outcome.
TEST_F(RefusedInstallTest, AStopEndsAnInstallWaitingOnASilentRegistryOrOnTheFolder) {
  // bun's connection completes and no answer ever comes.
  test::SilentListener registry;
  paths_.install_env.emplace_back("NPM_CONFIG_REGISTRY", registry.url());

  const auto stopped_after = [&](std::chrono::milliseconds wait) {
    InstallStop stop;
    base::Result<void> result;
    std::thread installing([&] { result = install_agent(paths_, paths_.package.spec(), &stop); });
    std::this_thread::sleep_for(wait);
    const auto asked = std::chrono::steady_clock::now();
    stop.request();
    installing.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error().code, base::ErrorCode::kCancelled);
      EXPECT_EQ(result.error().message, "the agent install was stopped");
    }
    return took;
  };
  EXPECT_LT(stopped_after(std::chrono::milliseconds(1500)), std::chrono::seconds(2));
  EXPECT_NE(read_agent_status(paths_).state, AgentState::kFailed);

  // Another install holds the folder.
  const int held = ::open((paths_.agent_dir() / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_LT(stopped_after(std::chrono::milliseconds(200)), std::chrono::seconds(1));
  ::close(held);
}

TEST_F(RefusedInstallTest, WithoutBunTheInstallSaysWhereToGetIt) {
  paths_.bun_candidates = {dir_.path() / "no-bun"};
  auto r = install_agent(paths_, paths_.package.spec());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bun not found — install from https://bun.sh");
  auto command = start_install_command(paths_, std::make_shared<RecordingSink>());
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, "Could not find bun. Install from https://bun.sh");
  EXPECT_EQ(pi_check_json(paths_), R"({"available":false,"path":null})");
}

TEST_F(RefusedInstallTest, StartupCheckMarksDoneAfterTheFirstInstallEnds) {
  test::LoopbackHttpServer registry([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(404, "{}");
  });
  paths_.install_env.emplace_back("NPM_CONFIG_REGISTRY", registry.url("/"));
  auto state = std::make_shared<InstallState>();
  ensure_installed_in_background(paths_, state);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!state->done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(state->done());
  EXPECT_FALSE(is_installed(paths_));
}

}  // namespace
}  // namespace glimmerbox::core::agents
