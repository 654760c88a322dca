// The chat in the real application under Xvfb: the executable starts with its own start-up, its
// packed pages and the project's fake agent installed through the runner's install path. A
// prompt typed into the home window's chat is answered by the fake agent, streamed and saved to
// the history files; the chosen preset reaches the agent's command line; an agent killed
// mid-answer is restarted and answers the next prompt; after a restart of the application the
// conversation files are still there and the chat keeps saving beside them.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "desktop_session.h"
#include "engine_probe.h"
#include "fake_agent.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The answer: Markdown with a table and a diagram, and the prompt inside it.
constexpr const char* kReply =
    "You asked: {prompt}\n\n| app | minutes |\n|---|---|\n| Code | 42 |\n\n```mermaid\ngraph TD; A[Search]-->B[Answer]\n```\n";

class ChatInTheApplication : public core::agents::testing::FakeAgentTest {
 protected:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Every conversation file of the data folder, parsed.
  std::vector<Json> conversations() const {
    std::vector<Json> out;
    std::error_code ec;
    for (fs::directory_iterator it(paths_.data_dir / "chats", ec), end; !ec && it != end; it.increment(ec)) {
      Json c = Json::parse(test::read_file(it->path()), nullptr, false);
      if (c.is_object()) out.push_back(std::move(c));
    }
    return out;
  }

  // The assistant texts of all saved conversations.
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (const Json& c : conversations()) {
      for (const Json& m : c["messages"]) {
        if (m["role"] == "assistant") out.push_back(m.value("content", ""));
      }
    }
    return out;
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return done();
  }

  std::string home_window(const Env& env) {
    auto found = base::run_process(base::ProcessOptions{.program = "xdotool",
                                                        .args = {"search", "--sync", "--onlyvisible", "--name", "青梧阁"},
                                                        .env_changes = env,
                                                        .stdout_mode = base::OutputMode::kPipe},
                                   60s);
    if (!found || !found->status.success()) return "";
    return found->out.substr(0, found->out.find('\n'));
  }

  // The home window's page has loaded (and a moment more, for its settings): before that, keys
  // typed into the window may reach an input that is about to be replaced. The agent itself
  // starts with the first question sent, not when the chat opens.
  // `start` counts the application's starts in this data folder, whose daily log they share.
  bool chat_ready(int start) {
    const auto loads = [&] {
      const std::string log = app_log();
      int count = 0;
      for (auto at = log.find("first page loaded in window home"); at != std::string::npos;
           at = log.find("first page loaded in window home", at + 1)) {
        ++count;
      }
      return count;
    };
    if (!wait_for([&] { return loads() >= start; }, 60s)) return false;
    std::this_thread::sleep_for(2s);
    return true;
  }

  // Types a prompt into the chat input (focused when the view starts) and presses Enter, again
  // until the agent has received it: on a loaded machine the page may still be starting. A
  // prompt the page did send can take many seconds to reach the agent on a loaded two-core
  // machine; typing it again then would send it twice, so each try waits long for it.
  bool ask(const Env& env, const std::string& window, const std::string& prompt) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      (void)test::run_command({"xdotool", "windowactivate", "--sync", window}, env, 20s);
      (void)test::run_command({"xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"}, env, 20s);
      (void)test::run_command({"xdotool", "type", "--delay", "20", prompt}, env, 60s);
      (void)test::run_command({"xdotool", "key", "Return"}, env, 20s);
      if (wait_for([&] { return test::read_file(commands_file()).find(prompt) != std::string::npos; }, 45s)) return true;
    }
    return false;
  }

  // The application's daily log in the data folder.
  std::string app_log() const {
    for (const auto& entry : fs::directory_iterator(paths_.data_dir)) {
      if (entry.path().filename().string().starts_with("brindlewood.")) return test::read_file(entry.path());
    }
    return std::string();
  }

  fs::path commands_file() const { return dir_.path() / "commands.txt"; }
  fs::path dump_file() const { return dir_.path() / "agent.json"; }

  void screenshot(const Env& env, const std::string& name) {
    if (const char* artifacts = std::getenv("GLIMMERBOX_E2E_ARTIFACTS")) {
      (void)test::run_command({"import", "-window", "root", std::string(artifacts) + "/" + name}, env, 30s);
    }
  }
};

TEST_F(ChatInTheApplication, PromptIsStreamedSavedSurvivesAnAgentCrashAndAnAppRestart) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "xdotool");
  auto session = integration::start_desktop_session(dir_.path(), {.width = 1280, .height = 860}, *paths_.home);
  ASSERT_TRUE(session) << session.error().message;

  const fs::path data = paths_.data_dir;
  const std::uint16_t port = integration::free_port();
  SettingsStore settings = SettingsStore::defaults();
  settings.recording.port = port;
  settings.recording.disable_vision = true;
  settings.recording.disable_audio = true;
  settings.auto_start_enabled = false;
  Json record = settings.to_json();
  // The built-in preset stays in the list (the settings put it back otherwise, taking the default).
  record["aiPresets"] = Json::array({Json{{"id", "pi-agent"}, {"provider", "pi"}, {"url", ""}, {"model", "MiniMax-M2.7"},
                                          {"maxContextChars", 1000000}, {"defaultPreset", false}, {"prompt", ""}},
                                     Json{{"id", "local"}, {"provider", "custom"}, {"url", "http://127.0.0.1:9/v1"},
                                          {"model", "fake-model-7"}, {"apiKey", "key-1"}, {"maxContextChars", 512000},
                                          {"defaultPreset", true}, {"prompt", ""}}});
  std::ofstream(data / "store.bin") << base::dump_json(
      Json{{"settings", record}, {"onboarding", {{"isCompleted", true}, {"currentStep", "done"}}}});
  fs::create_directories(data / "pi-chat");
  const auto write_agent_config = [&](bool hang) {
    Json config{{"reply", kReply}, {"replyChunk", 12}, {"slowMs", 5},
                {"dump", dump_file().string()}, {"commandsFile", commands_file().string()}};
    if (hang) config["hangOn"] = "HANG";
    std::ofstream(data / "pi-chat" / "fake-pi.json") << config.dump();
  };
  write_agent_config(true);

  Env env = session->env;
  env.insert(env.end(), {{"GLIMMERBOX_DATA_DIR", data.string()},
                         // Not the fixed port: other runs on this machine may hold it.
                         {"GLIMMERBOX_COMPANION_PORT", "0"}});
  base::ProcessOptions options;
  options.program = GLIMMERBOX_APP_EXECUTABLE;
  options.env_changes = env;
  options.new_process_group = true;
  options.stdout_mode = base::OutputMode::kDiscard;
  options.stderr_mode = base::OutputMode::kDiscard;
  const auto stop_app = [](base::Child& app) {
    ::kill(app.pid(), SIGTERM);
    auto status = app.wait(base::deadline_after(60s));
    if (!status) ::kill(-app.pid(), SIGKILL);
    return status && status->success();
  };

  {
    auto app = base::spawn_process(options);
    ASSERT_TRUE(app) << app.error().message;
    struct Stop {
      const decltype(stop_app)& stop;
      base::Child& app;
      ~Stop() { (void)stop(app); }
    } stop{stop_app, *app};
    const std::string window = home_window(env);
    ASSERT_FALSE(window.empty()) << "the home window never appeared";
    ASSERT_TRUE(chat_ready(1)) << "the home window's page never loaded; log:\n" << app_log();

    // 1. A prompt: streamed, rendered, saved.
    if (!ask(env, window, "what did I do today")) {
      screenshot(env, "app-chat-no-prompt.png");
      FAIL() << "the agent never received the prompt; log:\n" << app_log();
    }
    const std::string first = "You asked: what did I do today\n\n| app | minutes |";
    ASSERT_TRUE(wait_for([&] {
      for (const std::string& a : answers()) if (a.starts_with(first)) return true;
      return false;
    }, 60s)) << "no saved answer; commands: " << test::read_file(commands_file());
    std::this_thread::sleep_for(2s);  // the diagram is drawn
    screenshot(env, "app-chat.png");

    // The preset chosen in the settings reached the agent's command line.
    const Json dump = Json::parse(test::read_file(dump_file()));
    const std::vector<std::string> argv = dump["argv"].get<std::vector<std::string>>();
    const auto flag = [&](const std::string& name) {
      auto at = std::find(argv.begin(), argv.end(), name);
      return at != argv.end() && at + 1 != argv.end() ? *(at + 1) : std::string();
    };
    EXPECT_EQ(flag("--provider"), "custom");
    EXPECT_EQ(flag("--model"), "fake-model-7");
    EXPECT_EQ(dump["cwd"], (data / "pi-chat").string());

    // 2. The agent is killed mid-answer; the chat restarts it and the next prompt is answered.
    const int first_pid = dump["pid"].get<int>();
    ASSERT_TRUE(ask(env, window, "HANG on this one"));
    ASSERT_TRUE(wait_for([&] { return ::kill(first_pid, 0) == 0; }, 5s));
    std::this_thread::sleep_for(1s);  // its first delta is out
    // The restarted agent reads its configuration afresh: without the hang, since the next
    // prompt carries the earlier conversation, "HANG" included.
    write_agent_config(false);
    ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] {
      const Json again = Json::parse(test::read_file(dump_file()), nullptr, false);
      return again.is_object() && again.value("pid", 0) != first_pid;
    }, 60s)) << "the agent was not restarted";
    ASSERT_TRUE(ask(env, window, "and after the crash"));
    if (!wait_for([&] {
      for (const std::string& a : answers()) if (a.find("and after the crash") != std::string::npos) return true;
      return false;
    }, 60s)) {
      screenshot(env, "app-chat-no-answer-after-crash.png");
      std::string saved_text;
      for (const Json& c : conversations()) saved_text += c.dump() + "\n";
      FAIL() << "no answer after the restart; commands:\n" << test::read_file(commands_file()) << "\nsaved:\n"
             << saved_text << "\nlog:\n" << app_log();
    }
    // The restarted agent holds no conversation: the prompt carries the visible one.
    EXPECT_NE(test::read_file(commands_file()).find("<conversation_history>\\nuser: what did I do today"), std::string::npos)
        << test::read_file(commands_file());
    std::this_thread::sleep_for(2s);  // the diagrams are drawn
    screenshot(env, "app-chat-after-crash.png");
    const std::vector<Json> saved = conversations();
    ASSERT_EQ(saved.size(), 1u) << "one conversation, saved after each answer";
    ASSERT_EQ(saved[0]["messages"].size(), 6u) << saved[0].dump();
    EXPECT_EQ(saved[0]["title"], "what did I do today");
    EXPECT_EQ(saved[0]["messages"][3]["content"], "You asked: H") << "the interrupted answer keeps what had streamed";
    EXPECT_TRUE(stop.stop(stop.app));
  }

  // 3. After a restart the conversation is still there, and a new one is saved beside it. Its
  // answer carries raw HTML and a script link aimed at a local listener: the page's own policy
  // lets images load from localhost, so a raw <img> that became an element would reach it. The
  // Markdown image beside them shows the listener is reachable from the page.
  test::LoopbackHttpServer probe([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(404, "");
  });
  const std::string at = "http://localhost:" + std::to_string(probe.port());
  std::ofstream(data / "pi-chat" / "fake-pi.json")
      << Json{{"reply", "You asked: {prompt}\n\n<img src=\"" + at + "/raw-html\" onerror=\"fetch('" + at +
                            "/onerror')\"> [go](javascript:fetch('" + at + "/js'))\n\n![pic](" + at + "/markdown-image)\n"},
              {"replyChunk", 12}, {"slowMs", 5}, {"dump", dump_file().string()},
              {"commandsFile", commands_file().string()}}
             .dump();
  const Json before = conversations().at(0);
  fs::remove(dump_file());
  auto app = base::spawn_process(options);
  ASSERT_TRUE(app) << app.error().message;
  const std::string window = home_window(env);
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(chat_ready(2)) << "the restarted application's home window never loaded its page";
  ASSERT_TRUE(ask(env, window, "a new day"));
  const bool saved = wait_for([&] { return conversations().size() == 2; }, 60s);
  const auto asked = [&](std::string_view path) {
    for (const test::ReceivedRequest& r : probe.requests()) if (r.target == path) return true;
    return false;
  };
  const bool image_loaded = wait_for([&] { return asked("/markdown-image"); }, 30s);
  std::this_thread::sleep_for(1s);
  screenshot(env, "app-chat-restarted.png");
  EXPECT_TRUE(stop_app(*app));
  ASSERT_TRUE(saved) << "the restarted chat saved nothing";
  EXPECT_TRUE(image_loaded) << "the answer's Markdown image never loaded";
  EXPECT_FALSE(asked("/raw-html")) << "raw HTML of the answer became an element";
  EXPECT_FALSE(asked("/onerror") || asked("/js")) << "script of the answer ran";
  for (const Json& c : conversations()) {
    if (c["id"] == before["id"]) {
      EXPECT_EQ(c, before) << "the earlier conversation is unchanged";
    }
  }
  const std::string log = app_log();
  EXPECT_EQ(log.find("Mermaid render error"), std::string::npos) << "the diagram rendered";
  EXPECT_EQ(log.find("key-1"), std::string::npos) << "the preset's key is never logged";
}

}  // namespace
}  // namespace glimmerbox::app
