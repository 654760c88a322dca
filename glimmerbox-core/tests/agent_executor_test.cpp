// Pipe runs through the fake agent: the command line and environment, streamed lines, the
// model's own errors, the single retry, the time limit, and kill of a whole process tree.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_agent.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/agents/agent_executor.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/scoped_env.h"
#include "proc_probe.h"

namespace glimmerbox::core::agents {
namespace {

namespace fs = std::filesystem;
using testing::FakeAgentTest;

class ExecutorTest : public FakeAgentTest {
 protected:
  PiAgent agent(std::optional<std::string> token = std::nullopt) {
    return PiAgent(paths_, "https://cloud.example/v1", std::move(token));
  }

  AgentRunRequest request(const fs::path& dir, std::string prompt = "hello") {
    AgentRunRequest r;
    r.prompt = std::move(prompt);
    r.model = "claude-sonnet-4-5@20250929";
    r.working_dir = dir;
    r.timeout = std::chrono::seconds(30);
    return r;
  }

  // Runs in streaming mode, collecting the lines and the pids.
  base::Result<AgentOutput> stream(PiAgent& pi, const AgentRunRequest& r, std::vector<std::string>& lines,
                                   std::vector<std::uint32_t>& pids) {
    auto [tx, rx] = base::make_channel<std::string>(SIZE_MAX);
    auto out = pi.run_blocking(r, [&pids](std::uint32_t pid) { pids.push_back(pid); }, &tx);
    while (auto line = rx.try_recv()) {
      if (!*line) break;
      lines.push_back(**line);
    }
    return out;
  }
};

TEST_F(ExecutorTest, StreamsLinesWithTheArgumentsAndEnvironmentOfTheRun) {
  const fs::path dir = work_dir(R"({"dump":"dump.json","crlf":true})");
  PiAgent pi = agent("user-token");
  AgentRunRequest r = request(dir, "-starts with a dash\nand spans lines");
  r.provider = "anthropic";
  r.api_key = "run-key";
  std::vector<std::string> lines;
  std::vector<std::uint32_t> pids;
  auto out = [&] {
    test::ScopedEnv own_key("ANTHROPIC_API_KEY", "runner-own-key");
    return stream(pi, r, lines, pids);
  }();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(out->pid, pids[0]);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "{\"type\":\"agent_start\"}\r");  // CR stays, LF goes
  EXPECT_EQ(out->stdout_text.substr(0, lines[0].size() + 1), lines[0] + "\n");

  const auto dump = nlohmann::json::parse(test::read_file(dir / "dump.json"));
  const std::vector<std::string> argv = dump["argv"];
  EXPECT_EQ(argv, (std::vector<std::string>{"--mode", "json", "--no-session", "--provider", "anthropic", "--model",
                                            "claude-sonnet-4-5@20250929", "-p",
                                            "-starts with a dash\nand spans lines"}));
  EXPECT_EQ(dump["env"]["ANTHROPIC_API_KEY"], "run-key");
  EXPECT_EQ(dump["env"]["GLIMMERBOX_API_KEY"], "user-token");
  EXPECT_EQ(dump["env"]["PATH"].get<std::string>().rfind(fs::path(GLIMMERBOX_BUN).parent_path().string(), 0), 0u);
  // The working folder was prepared: no web search for a non-cloud provider.
  EXPECT_TRUE(fs::exists(dir / ".pi" / "extensions" / "context-pruning.ts"));
  EXPECT_FALSE(fs::exists(dir / ".pi" / "extensions" / "web-search.ts"));
}

TEST_F(ExecutorTest, PlainRunOnTheCloudWithContinuedSession) {
  const fs::path dir = work_dir(R"({"dump":"dump.json","stderrBytes":70000,"noFinalNewline":true})");
  PiAgent pi = agent();
  AgentRunRequest r = request(dir);
  r.continue_session = true;
  r.api_key = "cloud-key";
  // Through the executor interface, as the pipe runner calls it.
  base::Runtime runtime;
  AgentExecutor& executor = pi;
  ASSERT_TRUE(runtime.block_on(executor.ensure_installed()));
  auto out = runtime.block_on(executor.run(r, nullptr));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_text, "echo: hello");
  EXPECT_EQ(out->stderr_text.size(), 70000u);  // drained while stdout was read
  const auto dump = nlohmann::json::parse(test::read_file(dir / "dump.json"));
  const std::vector<std::string> argv = dump["argv"];
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--mode"), 0);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--continue"), 1);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--no-session"), 0);
  // A dated cloud name not in the catalogue runs as its listed base; without a user token the
  // run's key goes to the cloud variable.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "claude-sonnet-4-5"), 1);
  EXPECT_EQ(dump["env"]["GLIMMERBOX_API_KEY"], "cloud-key");
  EXPECT_TRUE(fs::exists(dir / ".pi" / "extensions" / "web-search.ts"));
}

TEST_F(ExecutorTest, ModelErrorFailsTheRunAndNotFoundRetriesOnce) {
  struct Case {
    const char* config;
    std::size_t attempts;
    const char* stderr_text;
  };
  const Case cases[] = {
      {R"({"modelError":"quota exhausted"})", 1, "quota exhausted"},
      {R"({"modelError":"quota exhausted","stderr":"warn"})", 1, "warn\n\nLLM error: quota exhausted"},
      {R"({"modelError":"Model NOT FOUND here"})", 2, "Model NOT FOUND here"},
      {R"({"stderr":"model Not Found","exitCode":1})", 2, "model Not Found\n"},
  };
  for (const Case& c : cases) {
    const fs::path dir = work_dir(c.config, "w" + std::to_string(&c - cases));
    PiAgent pi = agent();
    std::vector<std::string> lines;
    std::vector<std::uint32_t> pids;
    test::LogCapture log(kAgentLogTarget);
    auto out = stream(pi, request(dir), lines, pids);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_FALSE(out->success) << c.config;
    EXPECT_EQ(pids.size(), c.attempts) << c.config;  // each attempt's pid is published
    EXPECT_EQ(lines.size(), 5 * c.attempts) << c.config;
    EXPECT_EQ(out->stderr_text, c.stderr_text) << c.config;
    EXPECT_EQ(log.count_starting("warning: pi model not found, retrying"), c.attempts - 1) << c.config;
  }
}

TEST_F(ExecutorTest, KillEndsTheWholeTreeOfAStreamingRun) {
  const fs::path dir = work_dir(R"({"grandchildPidFile":"grandchild.pid","hang":true})");
  PiAgent pi = agent();
  std::atomic<std::uint32_t> pid{0};
  std::optional<base::Result<AgentOutput>> out;
  std::thread run([&] {
    auto [tx, rx] = base::make_channel<std::string>(SIZE_MAX);
    out = pi.run_blocking(request(dir), [&pid](std::uint32_t p) { pid = p; }, &tx);
  });
  int grandchild = 0;
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream(dir / "grandchild.pid") >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  ASSERT_NE(pid.load(), 0u);
  ASSERT_TRUE(testing::process_running(grandchild));
  ASSERT_TRUE(pi.kill(ExecutionHandle{pid}));
  run.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(*out);
  EXPECT_FALSE((*out)->success);
  EXPECT_FALSE(testing::process_running(static_cast<int>(pid.load())));
  EXPECT_TRUE(testing::process_gone_within(grandchild, std::chrono::seconds(2)));
  // Once the run is over its pid is no longer ours: kill signals nothing and succeeds.
  EXPECT_TRUE(pi.kill(ExecutionHandle{pid}));
}

TEST_F(ExecutorTest, TimeLimitKillsTheGroupAndSaysTimeOut) {
  const fs::path dir = work_dir(R"({"grandchildPidFile":"grandchild.pid","hang":true})");
  PiAgent pi = agent();
  AgentRunRequest r = request(dir);
  r.timeout = std::chrono::seconds(5);  // room for a slow start on a loaded machine
  std::uint32_t pid = 0;
  auto out = pi.run_blocking(r, [&pid](std::uint32_t p) { pid = p; }, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, base::ErrorCode::kTimeout);
  EXPECT_EQ(out.error().message, "pi run timed out after 5 s");
  int grandchild = 0;
  std::ifstream(dir / "grandchild.pid") >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(testing::process_running(static_cast<int>(pid)));
  EXPECT_TRUE(testing::process_gone_within(grandchild, std::chrono::seconds(2)));
}

TEST_F(ExecutorTest, RefusesWhatCannotRun) {
  const fs::path dir = work_dir();
  PiAgent pi = agent();
  std::uint32_t pid = 0;
  auto big = pi.run_blocking(request(dir, std::string(kMaxArgumentBytes, 'x')), [&](std::uint32_t p) { pid = p; },
                             nullptr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, base::ErrorCode::kInvalidInput);
  EXPECT_NE(big.error().message.find("131071 bytes"), std::string::npos) << big.error().message;
  EXPECT_EQ(pid, 0u);

  fs::remove_all(paths_.agent_dir());
  EXPECT_FALSE(pi.is_installed());
  auto missing = pi.run_blocking(request(dir), nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The coding agent " + paths_.package.spec() + " is not installed.");
}

}  // namespace
}  // namespace glimmerbox::core::agents
