// The chat agent's commands and events on the headless shell: the pages' argument errors, the
// answers without an agent, the relay of a real agent's output (the project's fake, installed
// through the real install path) to the pages, time-outs reported as such, and the install
// check of the start-up, which never holds the start-up up.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_agent.h"
#include "fake_engine.h"
#include "fake_shell.h"
#include "glimmerbox/app/agent_commands.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/pipe_events.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "proc_probe.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace agents = core::agents;
namespace fs = std::filesystem;

constexpr std::string_view kWindow = "home";
constexpr std::string_view kNoSession = R"({"running":false,"projectDir":null,"pid":null,"sessionId":null})";

std::string quoted(const fs::path& path) { return Json(path.string()).dump(); }

// The application's side of the agent on a headless shell: the commands installed in a
// dispatcher and a bridged window whose page receives the events.
class AgentApp {
 public:
  AgentApp(agents::AgentPaths paths, agents::ChatOptions options) {
    sink_ = std::make_shared<ShellEventSink>(shell_);
    agent_ = make_agent_services(std::move(paths), sink_, agents::no_chatgpt_sign_in(), options);
    agent_->install->mark_done();
    add_agent_commands(dispatcher_, agent_);
    dispatcher_.install();
    EXPECT_TRUE(shell_.create_window(WindowOptions{.label = std::string(kWindow), .url = "app://localhost/"}));
  }
  ~AgentApp() { stop_agent(*agent_); }
  AgentServices& agent() { return *agent_; }

  CommandAnswer call(std::string_view command, std::string_view args = "{}") {
    return shell_.invoke(kWindow, command, args, 30s);
  }

  // Parsed payloads of the page's events named `name`.
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (const fakes::PageEvent& event : shell_.page_events(kWindow)) {
      if (event.name == name) out.push_back(Json::parse(event.payload));
    }
    return out;
  }

  // Drains the main thread until some event named `name` satisfies `match`.
  bool wait_for(std::string_view name, const std::function<bool(const Json&)>& match, std::chrono::seconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      shell_.run_pending();
      for (const Json& payload : events(name)) {
        if (match(payload)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  base::Runtime runtime_;
  fakes::FakeShell shell_;
  CommandDispatcher dispatcher_{shell_, runtime_};
  std::shared_ptr<ShellEventSink> sink_;
  std::shared_ptr<AgentServices> agent_;
};

// Neither bun nor the agent: every command's argument errors, and the answers that need no agent.
TEST(AgentCommands, ArgumentErrorsComeFirstAndAnswersWithoutAnAgent) {
  test::TempDir dir("gb-agent-cmds");
  agents::AgentPaths paths;
  paths.data_dir = dir.path() / "data";
  paths.home = dir.path() / "home";
  paths.bun_candidates = {dir.path() / "no-bun"};
  fs::create_directories(*paths.home);
  AgentApp app(paths, agents::ChatOptions{});
  const std::string project = quoted(dir.path() / "project");

  struct Case {
    std::string_view command;
    std::string args;
    bool ok;
    std::string answer;  // the value's JSON text, or the error text
  };
  const std::vector<Case> cases = {
      {"pi_start", "{}", false,
       "invalid args `projectDir` for command `pi_start`: command pi_start missing required key projectDir"},
      // Arguments are read in order: sessionId before projectDir.
      {"pi_start", R"({"sessionId":5})", false,
       "invalid args `sessionId` for command `pi_start`: invalid type: integer `5`, expected a string"},
      {"pi_start", R"({"projectDir":"/p","providerConfig":{"provider":"openai","model":"m"}})", false,
       "invalid args `providerConfig` for command `pi_start`: missing field `url`"},
      {"pi_update_config", R"({"providerConfig":{"provider":"a","url":"","model":"m","maxTokens":1.5}})", false,
       "invalid args `providerConfig` for command `pi_update_config`: invalid type: floating point `1.5`, expected "
       "i32"},
      {"pi_update_config", R"({"providerConfig":["custom","http://x"]})", false,
       "invalid args `providerConfig` for command `pi_update_config`: invalid length 2, expected struct "
       "PiProviderConfig with 5 elements"},
      {"pi_prompt", "{}", false,
       "invalid args `message` for command `pi_prompt`: command pi_prompt missing required key message"},
      {"pi_prompt", R"({"message":"m","images":[{"type":"image","data":"AA"}]})", false,
       "invalid args `images` for command `pi_prompt`: [0]: missing field `mimeType`"},
      {"pi_abort", R"({"sessionId":true})", false,
       "invalid args `sessionId` for command `pi_abort`: invalid type: boolean `true`, expected a string"},
      // The bodies, with nothing started.
      {"pi_prompt", R"({"message":"hi"})", false, "Pi not initialized"},
      {"pi_abort", "{}", false, "Pi not initialized"},
      {"pi_new_session", R"({"sessionId":"other"})", false, "Pi not initialized"},
      {"pi_info", "{}", true, std::string(kNoSession)},
      {"pi_info", R"({"sessionId":null})", true, std::string(kNoSession)},
      {"pi_stop", R"({"sessionId":"other"})", true, std::string(kNoSession)},
      {"pi_check", "{}", true,
       R"({"available":false,"path":null,"state":"not_installed","reason":"The coding agent )" +
           agents::default_agent_package().spec() + R"( is not installed.","error":null,"package":")" +
           agents::default_agent_package().spec() + R"(","name":")" + agents::default_agent_package().name +
           R"(","version":")" + agents::default_agent_package().version + R"("})"},
      {"pi_install", "{}", false, "Could not find bun. Install from https://bun.sh"},
      {"pi_start", R"({"projectDir":)" + project + "}", false,
       "The coding agent " + agents::default_agent_package().spec() +
           " cannot run: bun, the program that installs and runs it, was not found."},
      // The ChatGPT sign-in does not exist yet: its provider cannot start.
      {"pi_start",
       R"({"projectDir":)" + project + R"(,"providerConfig":{"provider":"openai-chatgpt","url":"","model":"g"}})",
       false, "ChatGPT OAuth token unavailable: not logged in to ChatGPT. Please sign in again."},
  };
  for (const Case& c : cases) {
    const CommandAnswer answer = app.call(c.command, c.args);
    if (c.ok) {
      ASSERT_TRUE(answer) << c.command << " " << c.args << ": " << answer.error();
      EXPECT_EQ(*answer, c.answer) << c.command << " " << c.args;
    } else {
      ASSERT_FALSE(answer) << c.command << " " << c.args << ": " << *answer;
      EXPECT_EQ(answer.error(), c.answer) << c.command << " " << c.args;
    }
  }
}

TEST(ShellEventSink, HandsEventsToTheMainThreadInOrderAndRefusesBadNamesAndAGoneShell) {
  fakes::FakeShell shell;
  ASSERT_TRUE(shell.create_window(WindowOptions{.label = "home", .url = "app://localhost/"}));
  std::vector<std::string> heard;
  shell.listen("pi_output", [&](const std::string& payload) { heard.push_back(payload); });
  auto sink = std::make_shared<ShellEventSink>(shell);

  for (const std::string_view bad : {"", "pi event", "pi.event", "pi_\xC3\xA9vent", "a\nb"}) {
    auto refused = sink->emit(bad, "null");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "invalid event name: " + std::string(bad));
  }
  ASSERT_TRUE(sink->emit("plugin:pi/x-y_z", "1"));

  // A reader thread and a pipe run (the engine's pipe-output callback) emit side by side with
  // the main thread busy: nothing is delivered on their threads, all of it on the main thread,
  // in order, in one wake-up of the main thread.
  const PipeOutput pipe_output = pipe_output_to(sink);
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(sink->emit("pi_output", Json("line " + std::to_string(i)).dump()));
      pipe_output("digest", 7, i % 2 == 0 ? R"({"type":"text","n":)" + std::to_string(i) + "}" : "plain " + std::to_string(i));
    }
  });
  reader.join();
  EXPECT_TRUE(shell.page_events("home").empty());
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(shell.run_pending(), 1u);
  const std::vector<fakes::PageEvent> delivered = shell.page_events("home");
  ASSERT_EQ(delivered.size(), 101u);
  EXPECT_EQ(delivered[0].name, "plugin:pi/x-y_z");
  for (int i = 0; i < 50; ++i) {
    const fakes::PageEvent& line = delivered[static_cast<std::size_t>(1 + 2 * i)];
    const fakes::PageEvent& pipe = delivered[static_cast<std::size_t>(2 + 2 * i)];
    EXPECT_EQ(line.name, "pi_output");
    EXPECT_EQ(line.payload, "\"line " + std::to_string(i) + "\"");
    EXPECT_EQ(pipe.name, "pipe_event");
    const Json expected_event = i % 2 == 0 ? Json{{"type", "text"}, {"n", i}}
                                           : Json{{"type", "raw_line"}, {"text", "plain " + std::to_string(i)}};
    EXPECT_EQ(Json::parse(pipe.payload),
              (Json{{"pipeName", "digest"}, {"executionId", 7}, {"event", expected_event}}));
  }
  EXPECT_EQ(heard.size(), 50u);

  // Detached (the windows are going): later emissions are refused, and queued ones dropped.
  ASSERT_TRUE(sink->emit("pi_output", "\"queued\""));
  sink->detach();
  auto gone = sink->emit("pi_output", "\"late\"");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "the application's windows are gone");
  pipe_output("digest", 7, "after");
  shell.run_pending();
  EXPECT_EQ(shell.page_events("home").size(), 101u);
}

class AgentOnShellTest : public agents::testing::FakeAgentTest {
 protected:
  agents::ChatOptions options(std::chrono::milliseconds reply_timeout) {
    agents::ChatOptions o;
    o.readiness_wait = 4s;  // bun starting on a loaded machine
    o.reply_timeout = reply_timeout;
    return o;
  }
  std::string start_args(const std::string& config) { return R"({"projectDir":)" + quoted(work_dir(config)) + "}"; }
};

TEST_F(AgentOnShellTest, PromptRepliesStreamToThePagesAndImmediateResponsesReachTheirWaiters) {
  AgentApp app(paths_, options(10s));
  const CommandAnswer started = app.call("pi_start", start_args(R"({"commandsFile":"commands.txt"})"));
  ASSERT_TRUE(started) << started.error();
  const Json info = Json::parse(*started);
  EXPECT_EQ(info["running"], true);
  EXPECT_EQ(info["sessionId"], "chat");
  ASSERT_TRUE(info["pid"].is_number_unsigned());
  const auto pid = info["pid"].get<std::uint32_t>();

  ASSERT_EQ(app.call("pi_prompt", R"({"message":"hi","images":[]})"), CommandAnswer("null"));
  ASSERT_TRUE(app.wait_for("pi_event", [](const Json& p) { return p["event"]["type"] == "response"; }));
  EXPECT_TRUE(app.wait_for("pi_event", [](const Json& p) {
    return p["sessionId"] == "chat" && p["event"].value("text", "") == "echo: hi";
  }));
  // Every stdout line also goes out as its text.
  EXPECT_TRUE(app.wait_for("pi_output", [](const Json& p) {
    return p.is_string() && p.get<std::string>().find("echo: hi") != std::string::npos;
  }));
  // An empty image list writes no images member.
  const std::string commands = test::read_file(info["projectDir"].get<std::string>() + "/commands.txt");
  EXPECT_EQ(commands, R"({"id":"req_1","message":"hi","type":"prompt"})"
                      "\n");

  // The fake answers at once: the reply must find the waiter registered before the line went out.
  EXPECT_EQ(app.call("pi_abort"), CommandAnswer("null"));
  EXPECT_EQ(app.call("pi_new_session", R"({"sessionId":"chat"})"), CommandAnswer("null"));
  EXPECT_EQ(Json::parse(app.call("pi_info").value())["pid"], pid);

  EXPECT_EQ(app.call("pi_stop"), CommandAnswer(R"({"running":false,"projectDir":null,"pid":null,"sessionId":"chat"})"));
  EXPECT_TRUE(app.wait_for("pi_terminated", [&](const Json& p) { return p == Json({{"pid", pid}, {"sessionId", "chat"}}); }));
  EXPECT_FALSE(agents::testing::process_running(static_cast<int>(pid)));
  EXPECT_EQ(app.call("pi_prompt", R"({"message":"again"})"), std::unexpected<std::string>("Pi is not running"));
}

TEST_F(AgentOnShellTest, AbortAndNewSessionWithoutAReplyAnswerTimedOutNotSuccessAndExitStopsTheAgent) {
  AgentApp app(paths_, options(300ms));
  const CommandAnswer started = app.call("pi_start", start_args(R"({"noReply":true})"));
  ASSERT_TRUE(started) << started.error();
  const int pid = Json::parse(*started)["pid"].get<int>();
  EXPECT_EQ(app.call("pi_abort"), std::unexpected<std::string>("Timed out waiting for Pi abort response"));
  EXPECT_EQ(app.call("pi_new_session"), std::unexpected<std::string>("Timed out waiting for Pi new_session response"));

  // The application's exit: the agent is gone, and its readers reach no shell any more.
  stop_agent(app.agent());
  EXPECT_TRUE(agents::testing::process_gone_within(pid, 5s));
  EXPECT_FALSE(app.agent().events->emit("pi_output", "\"late\""));
}

// The whole start-up with the agent's install refused by the registry (slowly, so the install
// is still running while the start-up goes on).
class AgentStartupTest : public agents::testing::FakeAgentTest {
 protected:
  AgentStartupTest() { install_fake_ = false; }
};

TEST_F(AgentStartupTest, RefusedInstallHoldsNothingUpAndEndsInPiInstalledFalse) {
  test::LoopbackHttpServer registry([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    std::this_thread::sleep_for(1500ms);
    c.respond(404, R"({"error":"Not found"})", {{"Content-Type", "application/json"}});
  });
  paths_.install_env.emplace_back("NPM_CONFIG_REGISTRY", registry.url("/"));
  test::ScopedEnv data_env("GLIMMERBOX_DATA_DIR", (dir_.path() / "app-data").string());
  fakes::FakeEngineWorld world;
  world.silent_until_started_ = true;
  {
    auto store = get_store();
    ASSERT_TRUE(store);
    SettingsStore settings = SettingsStore::defaults();
    settings.recording.port = world.port();
    (*store)->set("settings", settings.to_json());
  }
  test::LogCapture log(agents::kAgentLogTarget);
  base::Runtime runtime;
  fakes::FakeShell shell;
  CommandDispatcher dispatcher(shell, runtime);
  DesktopAppOptions options;
  options.engine.starter = world.starter();
  options.engine.port_bind_attempts = 1;
  options.engine.after_kill_pause = 0ms;
  options.file_logging = false;
  options.register_desktop_entries = false;
  options.health_loop = false;
  options.agent = make_agent_services(paths_, std::make_shared<ShellEventSink>(shell));
  DesktopApp app(shell, runtime, dispatcher, options);
  ASSERT_TRUE(shell.create_window(WindowOptions{.label = "probe", .url = "app://localhost/"}));

  ASSERT_TRUE(app.setup());
  dispatcher.install();
  const auto& steps = app.steps_run();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "coding-agent check"), steps.end());
  // The engine comes up while bun still waits for the registry. How soon is the machine's
  // (over 1 s on a loaded one); the install has not even begun before the delay below.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       (!app.engine().running_port() || app.engine().start_in_progress()) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(app.engine().running_port(), world.port());
  auto installed_events = [&] {
    shell.run_pending();
    std::vector<std::string> payloads;
    for (const fakes::PageEvent& e : shell.page_events("probe")) {
      if (e.name == "pi_installed") payloads.push_back(e.payload);
    }
    return payloads;
  };
  EXPECT_TRUE(installed_events().empty()) << "the install ended before the engine was up";
  // The check waits for the first page to load; no page loads here, so it starts once its delay
  // has passed.
  EXPECT_TRUE(registry.requests().empty()) << "bun ran before the first page or the delay";
  shell.advance(options.agent_check_delay);

  std::vector<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (seen.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    seen = installed_events();
  }
  EXPECT_EQ(seen, std::vector<std::string>{"false"});
  bool logged = false;
  for (const std::string& line : log.texts("warning")) {
    logged = logged || (line.starts_with("Pi background install failed (non-fatal): pi installation failed: ") &&
                        line.find("404") != std::string::npos);
  }
  EXPECT_TRUE(logged) << "bun's error is not in the log";
  EXPECT_FALSE(agents::is_installed(paths_));
  // The chat says why the agent is missing: the registry's refusal as the install reported it.
  const CommandAnswer check = shell.invoke("probe", "pi_check");
  ASSERT_TRUE(check) << check.error();
  const Json state = Json::parse(*check);
  EXPECT_EQ(state["available"], false);
  EXPECT_EQ(state["state"], "failed");
  // One plain sentence; the registry's refusal is the detail beside it.
  const std::string reason = state["reason"].get<std::string>();
  EXPECT_EQ(reason, "The coding agent " + paths_.package.spec() +
                        " could not be installed: the package registry does not have it.");
  EXPECT_EQ(state["error"].get<std::string>().rfind("pi installation failed: ", 0), 0u) << state["error"];
  EXPECT_NE(state["error"].get<std::string>().find("404"), std::string::npos) << state["error"];
  EXPECT_EQ(state["package"], paths_.package.spec());
  EXPECT_EQ(shell.invoke("probe", "pi_start", R"({"projectDir":)" + quoted(dir_.path() / "p") + "}", 30s),
            std::unexpected<std::string>(reason));
  app.shutdown();
}

}  // namespace
}  // namespace glimmerbox::app
