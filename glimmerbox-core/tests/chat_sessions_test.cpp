// The chat assistant's sessions over the fake agent in RPC mode: start, prompts relayed as
// events, replies to waiting commands, stop and eviction, and what the readers do with awkward
// output.

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_agent.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/agents/chat_sessions.h"
#include "glimmerbox/core/agents/process_record.h"
#include "glimmerbox/test/log_capture.h"
#include "proc_probe.h"
#include "recording_sink.h"

namespace glimmerbox::core::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAgentTest;
using testing::RecordingSink;
using Event = RecordingSink::Event;

class ChatTest : public FakeAgentTest {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_->mark_done();
    // Long enough for bun to start (or exit) on a loaded machine; only a silent agent waits it out.
    options_.readiness_wait = std::chrono::seconds(4);
    options_.reply_timeout = std::chrono::seconds(10);
    manager_.emplace(paths_, events_, install_, no_chatgpt_sign_in(), options_);
  }

  base::Result<PiInfo> start(const std::string& session, const std::string& config = "{}") {
    ChatStart s;
    s.session_id = session;
    s.project_dir = work_dir(config, "project-" + session).string();
    s.user_token = "tok";
    s.device_id = "device-1";
    return manager_->start(s);
  }

  // The `event` members of the pi_event payloads of one session.
  std::vector<json> agent_events(const std::string& session) {
    std::vector<json> out;
    for (const auto& payload : events_->payloads("pi_event")) {
      const json p = json::parse(payload);
      if (p["sessionId"] == session) out.push_back(p["event"]);
    }
    return out;
  }

  bool has_event(const std::string& name, const std::string& payload) {
    return events_->wait_for([&](const Event& e) { return e.name == name && e.payload == payload; });
  }

  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
  std::shared_ptr<InstallState> install_ = std::make_shared<InstallState>();
  ChatOptions options_;
  std::optional<PiChatManager> manager_;
};

TEST_F(ChatTest, PromptRepliesStreamAsEventsAndStopEndsTheProcess) {
  auto info = start("chat", R"({"dump":"dump.json","commandsFile":"commands.txt"})");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->running);
  ASSERT_TRUE(info->pid.has_value());
  EXPECT_EQ(info->session_id, "chat");
  const json dump = json::parse(test::read_file(*info->project_dir + "/dump.json"));
  EXPECT_EQ(dump["argv"], json({"--mode", "rpc", "--provider", "glimmerbox", "--model", "MiniMax-M2.1"}));
  EXPECT_EQ(dump["env"]["GLIMMERBOX_API_KEY"], "tok");
  EXPECT_EQ(dump["env"]["BRINDLEWOOD_DEVICE_ID"], "device-1");
  const std::string bun_dir = fs::path(GLIMMERBOX_BUN).parent_path().string();
  EXPECT_EQ(dump["env"]["PATH"].get<std::string>().rfind("/bin:" + bun_dir + ":", 0), 0u);
  EXPECT_TRUE(fs::exists(fs::path(*info->project_dir) / ".pi" / "extensions" / "web-search.ts"));

  ASSERT_TRUE(manager_->prompt("chat", "hi there", {{"image", "image/png", "AAAA"}}));
  ASSERT_TRUE(events_->wait_for([](const Event& e) {
    return e.name == "pi_event" && e.payload.find("\"type\":\"response\"") != std::string::npos;
  }));
  const auto events = agent_events("chat");
  ASSERT_GE(events.size(), 4u);  // ready, two updates, the response
  EXPECT_EQ(events[1]["text"], "echo: hi there");
  EXPECT_EQ(events.back()["id"], "req_1");
  EXPECT_FALSE(events_->payloads("pi_output").empty());
  // The command line as written: compact, keys in order, the request id added.
  EXPECT_EQ(test::read_file(*info->project_dir + "/commands.txt"),
            R"({"id":"req_1","images":[{"data":"AAAA","mimeType":"image/png","type":"image"}],)"
            R"("message":"hi there","type":"prompt"})"
            "\n");

  // An immediate reply reaches the waiter that was registered before the line went out.
  EXPECT_TRUE(manager_->abort("chat"));
  EXPECT_TRUE(manager_->new_session("chat"));

  const PiInfo stopped = manager_->stop("chat");
  EXPECT_EQ(stopped, (PiInfo{false, std::nullopt, std::nullopt, "chat"}));
  EXPECT_EQ(stopped.to_json(), R"({"running":false,"projectDir":null,"pid":null,"sessionId":"chat"})");
  EXPECT_TRUE(has_event("pi_terminated", json{{"pid", *info->pid}, {"sessionId", "chat"}}.dump()));
  EXPECT_FALSE(testing::process_running(static_cast<int>(*info->pid)));
  EXPECT_EQ(manager_->prompt("chat", "again", {}).error().message, "Pi is not running");
  EXPECT_EQ(manager_->prompt("other", "x", {}).error().message, "Pi not initialized");
  EXPECT_EQ(manager_->stop("other").to_json(), R"({"running":false,"projectDir":null,"pid":null,"sessionId":null})");
}

TEST_F(ChatTest, MissingRepliesTimeOutAndAStopFailsTheWaiter) {
  ChatOptions quick_options = options_;
  quick_options.reply_timeout = std::chrono::milliseconds(300);
  PiChatManager quick(paths_, events_, install_, no_chatgpt_sign_in(), quick_options);
  ChatStart s;
  s.project_dir = work_dir(R"({"noReply":true})", "quick").string();
  ASSERT_TRUE(quick.start(s));
  auto timed_out = quick.abort("chat");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, base::ErrorCode::kTimeout);
  EXPECT_EQ(timed_out.error().message, "Timed out waiting for Pi abort response");

  ASSERT_TRUE(start("chat", R"({"noReply":true})"));
  test::LogCapture log(kAgentLogTarget);
  base::Runtime runtime;
  std::optional<base::Result<void>> waited;
  std::thread waiter([&] { waited = runtime.block_on(manager_->new_session_async("chat")); });
  // Stop once the command is out and its waiter registered.
  for (int i = 0; i < 1000 && log.count_starting("info: Sent to Pi (req_1): flushed ok") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)manager_->stop("chat");
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().message, "Pi process died while waiting for new_session response");
}

TEST_F(ChatTest, ReadersRelayAwkwardOutput) {
  options_.max_line_bytes = 4096;
  manager_.emplace(paths_, events_, install_, no_chatgpt_sign_in(), options_);
  ASSERT_TRUE(start("chat", R"({"crlf":true,"invalidUtf8":true,"piError":"HTTP 401 Unauthorized","lineBytes":9000})"));
  ASSERT_TRUE(manager_->prompt("chat", "go", {}));
  ASSERT_TRUE(events_->wait_for([](const Event& e) { return e.name == "pi_error"; }));
  ASSERT_TRUE(events_->wait_for([](const Event& e) {
    return e.name == "pi_output" && e.payload.find("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes") != std::string::npos;
  }));
  EXPECT_EQ(events_->payloads("pi_error").front(), "\"API Key 已失效，请重新登录\"");
  for (const auto& payload : events_->payloads("pi_output")) {
    const std::string line = json::parse(payload).get<std::string>();
    EXPECT_TRUE(line.empty() || line.back() != '\r') << "CR before LF kept";
    EXPECT_LE(line.size(), 4096u);  // cut at the line limit
  }
  // Lines over the limit were cut and so are not JSON any more; the reply still routed.
  EXPECT_TRUE(manager_->abort("chat"));
}

// Writing such a line out again recursed once per bracket and overflowed the reader's stack,
// which killed the whole process.
TEST_F(ChatTest, ALineNestedTooDeepIsRelayedAsTextAndTheReaderGoesOn) {
  constexpr int kDepth = 200000;
  ASSERT_TRUE(start("chat", R"({"lines":1,"deepLine":200000})"));
  ASSERT_TRUE(manager_->prompt("chat", "go", {}));
  ASSERT_TRUE(events_->wait_for([](const Event& e) {
    return e.name == "pi_event" && e.payload.find("\"type\":\"response\"") != std::string::npos;
  }));
  bool relayed = false;
  for (const auto& payload : events_->payloads("pi_output")) {
    if (payload.size() == 2 * kDepth + 2 && payload.starts_with("\"[[[")) relayed = true;
  }
  EXPECT_TRUE(relayed) << "the line did not arrive as text";
  for (const auto& payload : events_->payloads("pi_event")) EXPECT_EQ(payload.find("[[[["), std::string::npos);
  EXPECT_TRUE(manager_->abort("chat"));
}

TEST_F(ChatTest, PresetChangeRestartsChatInItsOwnFolderWithTheNewProvider) {
  auto first = start("chat");
  ASSERT_TRUE(first);
  test::LogCapture log(kAgentLogTarget);
  PiProviderConfig openai{"openai", "http://127.0.0.1:9/v1", "gpt-x", std::string("secret-key"), 2048};
  auto again = manager_->update_config("tok", openai);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->project_dir, (paths_.data_dir / "pi-chat").string());
  EXPECT_FALSE(testing::process_running(static_cast<int>(*first->pid)));
  EXPECT_TRUE(log.contains(R"(info: Pi preset changed (provider: Some("openai"), model: Some("gpt-x")) — restarting chat session)"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
  // Not the cloud: no web search for this agent.
  EXPECT_FALSE(fs::exists(paths_.data_dir / "pi-chat" / ".pi" / "extensions" / "web-search.ts"));
}

TEST_F(ChatTest, FifthSessionEvictsTheLeastRecentlyUsedButNeverChat) {
  std::map<std::string, std::uint32_t> pids;
  for (const char* id : {"chat", "a", "b", "c"}) {
    auto info = start(id);
    ASSERT_TRUE(info) << info.error().message;
    pids[id] = *info->pid;
  }
  ASSERT_TRUE(manager_->prompt("a", "keep me", {}));  // "b" is now the least recent besides chat
  ASSERT_TRUE(start("d"));
  EXPECT_FALSE(manager_->info("b").session_id.has_value());  // gone from the table
  EXPECT_FALSE(testing::process_running(static_cast<int>(pids["b"])));
  for (const char* id : {"chat", "a", "c", "d"}) EXPECT_TRUE(manager_->info(id).running) << id;

  // Restarting an id in the table replaces its process without evicting anyone.
  auto again = start("a");
  ASSERT_TRUE(again);
  EXPECT_NE(*again->pid, pids["a"]);
  EXPECT_FALSE(testing::process_running(static_cast<int>(pids["a"])));
  for (const char* id : {"chat", "c", "d"}) EXPECT_TRUE(manager_->info(id).running) << id;
}

TEST_F(ChatTest, StartFailures) {
  EXPECT_EQ(start("chat", "{}").has_value(), true);
  ChatStart blank;
  blank.project_dir = "   ";
  EXPECT_EQ(manager_->start(blank).error().message, "Project directory is required");

  // Another caller asking about the session meanwhile may be the one to find it ended.
  std::atomic<bool> starting = true;
  std::thread asking([&] {
    while (starting) (void)manager_->info("x");
  });
  auto exits = start("x", R"({"exitAtStart":3})");
  starting = false;
  asking.join();
  ASSERT_FALSE(exits);
  EXPECT_EQ(exits.error().message.rfind("Pi exited immediately with code 3 (bun: ", 0), 0u) << exits.error().message;
  EXPECT_EQ(manager_->prompt("x", "hi", {}).error().message, "Pi is not running");

  ChatStart chatgpt;
  chatgpt.session_id = "g";
  chatgpt.project_dir = work_dir("{}", "g").string();
  chatgpt.provider_config = PiProviderConfig{"openai-chatgpt", "", "gpt-5", std::nullopt, 4096};
  EXPECT_EQ(manager_->start(chatgpt).error().message,
            "ChatGPT OAuth token unavailable: not logged in to ChatGPT. Please sign in again.");

  fs::remove_all(paths_.agent_dir() / "node_modules");
  auto missing = start("y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The coding agent " + paths_.package.spec() + " is not installed.");
  EXPECT_FALSE(manager_->info("y").running);
  EXPECT_EQ(manager_->prompt("y", "hi", {}).error().message, "Pi is not running");
}

TEST_F(ChatTest, AStartWaitingForTheFirstInstallHoldsUpNoOtherCall) {
  test::LogCapture log(kAgentLogTarget);
  auto installing = std::make_shared<InstallState>();
  ChatOptions options = options_;
  options.install_wait = std::chrono::seconds(30);
  PiChatManager manager(paths_, events_, installing, no_chatgpt_sign_in(), options);
  fs::remove_all(paths_.agent_dir() / "node_modules");
  ChatStart s;
  s.session_id = "chat";
  s.project_dir = work_dir("{}", "project-chat").string();
  std::thread starter([&] {
    auto started = manager.start(s);
    EXPECT_FALSE(started);
    if (!started) {
      EXPECT_EQ(started.error().message, "The coding agent " + paths_.package.spec() + " is not installed.");
    }
  });
  const auto waiting = [&] { return log.count_starting("info: Pi not found yet, waiting") > 0; };
  for (int i = 0; i < 1000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(waiting());
  // Both answer while the start waits; the stop at exit must not wait out the install.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager.info("other").running);
  manager.stop_all();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  installing->mark_done();
  starter.join();
}

TEST_F(ChatTest, StartKillsRecordedOrphansThatStillMatchAndNothingElse) {
  const fs::path file = paths_.agent_dir() / "chat-processes.json";
  // A chat agent a crashed run left behind: recorded, in a group of its own.
  base::ProcessOptions agent;
  agent.program = GLIMMERBOX_BUN;
  agent.args = {paths_.entry_script().string(), "--mode", "rpc"};
  agent.working_dir = work_dir();
  agent.stdin_mode = base::StdinMode::kPipe;
  agent.new_process_group = true;
  auto orphan = base::spawn_process(agent);
  ASSERT_TRUE(orphan);
  AgentProcessRecord(file).add(orphan->pid());
  // A recorded pid that now belongs to another program.
  base::ProcessOptions sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"30"};
  auto other = base::spawn_process(sleeper);
  ASSERT_TRUE(other);
  json records = json::parse(test::read_file(file));
  records.push_back({{"pid", other->pid()}, {"exe", paths_.entry_script().string()}, {"uid", ::getuid()},
                     {"start_time", 1}});
  std::ofstream(file, std::ios::trunc) << records.dump();

  ASSERT_TRUE(start("chat"));
  EXPECT_FALSE(testing::process_running(orphan->pid()));
  EXPECT_TRUE(testing::process_running(other->pid()));
  // Only the new agent is recorded now.
  EXPECT_EQ(json::parse(test::read_file(file)).size(), 1u);
}

}  // namespace
}  // namespace glimmerbox::core::agents
