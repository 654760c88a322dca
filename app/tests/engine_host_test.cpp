// Starting and stopping the engine through the host, with a fake engine: a loopback server
// whose /health answer the test sets, and a record of every start and stop.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fake_engine.h"
#include "fake_shell.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/engine_host.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;

using fakes::FakeEngineWorld;

class EngineHostTest : public ::testing::Test {
 protected:
  EngineHostTest() : env_("GLIMMERBOX_DATA_DIR", data_.path().string()) {}

  std::shared_ptr<EngineHost> make_host(std::function<void(std::uint16_t)> serving = {},
                                        base::Runtime* runtime = nullptr) {
    EngineHostOptions options;
    options.serving = std::move(serving);
    options.runtime = runtime;
    options.starter = world_.starter();
    options.settings = [port = world_.port()] {
      SettingsStore settings = SettingsStore::defaults();
      settings.recording.port = port;
      return settings;
    };
    options.in_flight_probes = 5;
    options.in_flight_pause = 20ms;
    options.healthy_within = 200ms;
    options.port_bind_attempts = 1;  // the fake engine's server holds the port all along
    options.port_bind_pause = 0ms;
    options.after_kill_pause = 0ms;
    options.after_stop_pause = 0ms;
    options.unix_now = [this] { return now_.load(); };
    return std::make_shared<EngineHost>(std::move(options));
  }

  std::expected<void, std::string> start(EngineHost& host) { return runtime_.block_on(host.start()); }

  test::TempDir data_;
  test::ScopedEnv env_;
  base::Runtime runtime_;
  FakeEngineWorld world_;
  std::atomic<std::uint64_t> now_{1'000'000};
};

TEST_F(EngineHostTest, StartsOnceStopsOnceAndAStopWithoutEngineIsANoOp) {
  auto host = make_host();
  ASSERT_TRUE(start(*host));
  EXPECT_EQ(host->last_start_secs(), 1'000'000u);
  EXPECT_FALSE(host->start_in_progress());
  EXPECT_EQ(host->running_port(), world_.port());

  test::LogCapture log("brindlewood::recording");
  runtime_.block_on(host->stop());
  runtime_.block_on(host->stop());
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"start 1", "stop 1"}));
  EXPECT_FALSE(host->running_port());
  EXPECT_TRUE(log.contains("debug: No server running to stop"));
}

// A start inside the cool-down is refused with an error, so a page never hears "started" about
// an engine that was not (re)started.
TEST_F(EngineHostTest, CooldownRefusesWithTheRemainingSeconds) {
  auto host = make_host();
  ASSERT_TRUE(start(*host));
  now_ += 10;
  auto again = start(*host);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Restart cooldown active (20s remaining). Skipping spawn to prevent restart spam.");
  EXPECT_EQ(world_.starts_.load(), 1);

  // After a stop the cool-down still counts from the last start.
  runtime_.block_on(host->stop());
  EXPECT_FALSE(start(*host));
  now_ += 20;
  EXPECT_TRUE(start(*host));
  EXPECT_EQ(world_.starts_.load(), 2);
}

// An engine asks for its restart once a vault unlock brought its database back: the host stops
// it and starts a new one on its runtime, inside the cool-down too (no user is repeating a
// start), and a host without a runtime gives the engine no way to ask.
TEST_F(EngineHostTest, AnEngineAskingForItsRestartIsStoppedAndStartedAgain) {
  {
    auto without_runtime = make_host();
    ASSERT_TRUE(start(*without_runtime));
    world_.ask_for_restart();  // nowhere to run it: nothing happens
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(world_.starts_.load(), 1);
    runtime_.block_on(without_runtime->stop());
  }
  auto host = make_host({}, &runtime_);
  now_ += 100;
  ASSERT_TRUE(start(*host));
  now_ += 1;  // well inside the cool-down of that start
  world_.ask_for_restart();
  ASSERT_TRUE(test::wait_until([&] { return world_.starts_.load() == 3 && host->running_port(); }, 5s));
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"start 1", "stop 1", "start 2", "stop 2", "start 3"}));
  runtime_.block_on(host->stop());
}

TEST_F(EngineHostTest, EngineStartErrorReachesThePageUnchanged) {
  world_.start_error_ = "Failed to bind port 3030: Address already in use";
  auto host = make_host();
  auto started = start(*host);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to bind port 3030: Address already in use");
  EXPECT_FALSE(host->start_in_progress());
  EXPECT_EQ(host->last_start_secs(), 0u);
}

TEST_F(EngineHostTest, AnEngineThatNeverAnswersIsStoppedAndReportedAsAnError) {
  world_.set_health_status(503);
  auto host = make_host();
  auto started = start(*host);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Server started but never became healthy on port " + std::to_string(world_.port()));
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"start 1", "stop 1"}));
  EXPECT_FALSE(host->running_port());
}

TEST_F(EngineHostTest, AHealthyEngineIsKeptAndAnUnresponsiveOneIsStoppedBeforeTheNextStarts) {
  auto host = make_host();
  ASSERT_TRUE(start(*host));
  now_ += 60;
  test::LogCapture log("brindlewood::recording");
  ASSERT_TRUE(start(*host));
  EXPECT_TRUE(log.contains("info: Glimmerbox server already running and healthy on port " +
                           std::to_string(world_.port())));
  EXPECT_EQ(world_.starts_.load(), 1);

  // The engine stops answering; the next start stops it before it starts the new one.
  world_.set_health_status(503);
  world_.heal_on_start_ = true;
  ASSERT_TRUE(start(*host));
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"start 1", "stop 1", "start 2"}));
  EXPECT_TRUE(log.contains("warning: Server handle exists but not responding, will restart"));
}

TEST_F(EngineHostTest, ConcurrentStartsStartOneEngine) {
  world_.start_delay_ = 100ms;
  auto host = make_host();
  test::LogCapture log("brindlewood::recording");
  auto first = std::async(std::launch::async, [&] { return start(*host); });
  auto second = std::async(std::launch::async, [&] { return start(*host); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(world_.starts_.load(), 1);
  EXPECT_TRUE(log.contains("info: Server start already in progress, waiting for health..."));
}

// The exit closes the host and stops its engine while a start is still under way: that start
// stops the engine it made instead of keeping it, announces nothing, and later starts are refused.
TEST_F(EngineHostTest, AStartStillUnderWayAtTheExitLeavesNoEngineBehind) {
  world_.start_delay_ = 300ms;
  std::atomic<int> announced{0};
  auto host = make_host([&](std::uint16_t) { ++announced; });
  auto late = std::async(std::launch::async, [&] { return start(*host); });
  for (const auto until = std::chrono::steady_clock::now() + 5s; world_.starts_.load() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the start never reached the engine";
    std::this_thread::sleep_for(5ms);
  }
  host->close();
  runtime_.block_on(host->stop(/*pause_after=*/false));
  const auto started = late.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the application is exiting");
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"start 1", "stop 1"}));
  EXPECT_FALSE(host->running_port());
  EXPECT_EQ(announced.load(), 0);
  EXPECT_FALSE(start(*host));
  EXPECT_EQ(world_.starts_.load(), 1);
}

// The last click wins, whichever of the two finishes first. A stop given while a start is under
// way waits for it (the start stops the engine it made) and answers only then, with no engine
// left; a start given after a stop whose engine is still stopping runs once the stop is done;
// and a stop that a later start overtook leaves the engine to it.
TEST_F(EngineHostTest, TheLastStartOrStopAskedForWins) {
  world_.start_delay_ = 200ms;
  auto host = make_host();
  test::LogCapture log("brindlewood::recording");
  const auto after = [](std::chrono::milliseconds delay, auto action) {
    return std::async(std::launch::async, [delay, action] {
      std::this_thread::sleep_for(delay);
      return action();
    });
  };

  // Start, then Stop while the engine is starting (a real one takes seconds).
  auto starting = after(0ms, [&] { return start(*host); });
  ASSERT_TRUE(test::wait_until([&] { return world_.starts_.load() == 1; }, 5s)) << "the start never reached the engine";
  auto stopping = after(0ms, [&] { return runtime_.block_on(host->stop()); });
  EXPECT_TRUE(stopping.get()) << "the stop did not take effect";
  EXPECT_FALSE(host->running_port()) << "an engine runs after the last click, a stop, answered";
  EXPECT_EQ(world_.running(), 0);
  const auto started = starting.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kStoppedWhileStarting);
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"start 1", "stop 1"}));
  EXPECT_TRUE(host->stop_asked_last());
  EXPECT_EQ(host->last_start_secs(), 0u) << "a start that was stopped counts for the cool-down";

  // Stop, then Start 15 ms later: the engine ends up running.
  ASSERT_TRUE(start(*host));
  now_ += 100;  // past the cool-down of that start
  stopping = after(0ms, [&] { return runtime_.block_on(host->stop()); });
  starting = after(15ms, [&] { return start(*host); });
  EXPECT_TRUE(starting.get());
  (void)stopping.get();
  EXPECT_EQ(host->running_port(), world_.port());
  EXPECT_EQ(world_.running(), 1);
  EXPECT_FALSE(host->stop_asked_last());

  // Start, Stop, Start, each 15 ms after the one before: running; then Stop, Start, Stop: stopped.
  now_ += 100;
  runtime_.block_on(host->stop());
  auto first = after(0ms, [&] { return start(*host); });
  auto middle = after(15ms, [&] { return runtime_.block_on(host->stop()); });
  auto last = after(30ms, [&] { return start(*host); });
  (void)first.get();
  (void)middle.get();
  EXPECT_TRUE(last.get());
  EXPECT_EQ(world_.running(), 1);
  EXPECT_TRUE(host->running_port());
  now_ += 100;
  auto stop_first = after(0ms, [&] { return runtime_.block_on(host->stop()); });
  auto start_between = after(15ms, [&] { return start(*host); });
  auto stop_last = after(30ms, [&] { return runtime_.block_on(host->stop()); });
  (void)stop_first.get();
  (void)start_between.get();
  EXPECT_TRUE(stop_last.get());
  EXPECT_EQ(world_.running(), 0);
  EXPECT_FALSE(host->running_port());
}

TEST_F(EngineHostTest, CommandsAnswerThroughTheDispatcher) {
  fakes::FakeShell shell;
  CommandDispatcher dispatcher(shell, runtime_);
  add_engine_commands(dispatcher, make_host());
  dispatcher.install();
  ASSERT_TRUE(shell.create_window(WindowOptions{.label = "main", .url = "app://localhost/"}));
  EXPECT_EQ(shell.invoke("main", "spawn_glimmerbox", R"({"overrideArgs":["--x"]})"), CommandAnswer("null"));
  EXPECT_EQ(shell.invoke("main", "stop_glimmerbox"), CommandAnswer("null"));
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"start 1", "stop 1"}));
  const CommandAnswer bad = shell.invoke("main", "spawn_glimmerbox", R"({"overrideArgs":"--x"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `overrideArgs` for command `spawn_glimmerbox`: ")) << bad.error();
}

TEST_F(EngineHostTest, DataDirCommandReadsTheRawSettingsEntry) {
  auto store = get_store();
  ASSERT_TRUE(store);
  const std::filesystem::path custom = data_.path() / "elsewhere" / "rec";
  struct Case {
    std::optional<KvStore::Json> settings;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, data_.path()},
      {KvStore::Json{{"dataDir", "default"}}, data_.path()},
      {KvStore::Json{{"dataDir", ""}}, data_.path()},
      {KvStore::Json{{"dataDir", 42}}, data_.path()},
      {KvStore::Json("not an object"), data_.path()},
      {KvStore::Json{{"dataDir", custom.string()}}, custom},
  };
  for (const Case& c : cases) {
    if (c.settings) {
      (*store)->set("settings", *c.settings);
    } else {
      (*store)->remove("settings");
    }
    auto dir = data_dir_command();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, c.expected.string());
  }
  EXPECT_TRUE(std::filesystem::is_directory(custom / "data"));

  // A custom folder that cannot be made is an error, not the default.
  const std::filesystem::path blocker = data_.path() / "file";
  { std::ofstream(blocker) << "x"; }
  (*store)->set("settings", KvStore::Json{{"dataDir", (blocker / "sub").string()}});
  EXPECT_FALSE(data_dir_command());
}

// ---- Port holders.

int listen_on_free_port(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(fd, 1);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A leftover of our own executable is killed; a listener of another program is reported and
// keeps running.
TEST(PortHolders, OwnLeftoverIsKilledForeignHolderIsLeftAlone) {
  // Ours: a forked copy of this process (same executable, same user) holding a port.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint16_t port = 0;
    listen_on_free_port(port);
    (void)!::write(ready[1], &port, sizeof(port));
    while (true) ::pause();
  }
  std::uint16_t own_port = 0;
  ASSERT_EQ(::read(ready[0], &own_port, sizeof(own_port)), static_cast<ssize_t>(sizeof(own_port)));

  const std::vector<PortHolder> own = free_port_from_own_leftovers(own_port, "/proc", 0ms);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].pid, child);
  EXPECT_TRUE(own[0].ours);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Foreign: python3 listening on a port.
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::TempDir dir;
  const std::filesystem::path port_file = dir.path() / "port";
  const std::string script = "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen(1)\n"
                             "open('" + port_file.string() + ".tmp','w').write(str(s.getsockname()[1]))\n"
                             "import os\nos.rename('" + port_file.string() + ".tmp','" + port_file.string() + "')\n"
                             "time.sleep(30)\n";
  const pid_t python = ::fork();
  ASSERT_GE(python, 0);
  if (python == 0) {
    ::execlp("python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
  const auto foreign_port = static_cast<std::uint16_t>(std::stoi(test::read_file(port_file)));
  test::LogCapture log("brindlewood::recording");
  const std::vector<PortHolder> foreign = free_port_from_own_leftovers(foreign_port, "/proc", 0ms);
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].pid, python);
  EXPECT_FALSE(foreign[0].ours);
  EXPECT_EQ(::kill(python, 0), 0) << "the foreign holder must still run";
  EXPECT_EQ(log.count_starting("warning: Port " + std::to_string(foreign_port) + " is held by process " +
                             std::to_string(python)),
            1u);
  ::kill(python, SIGKILL);
  ::waitpid(python, &status, 0);
}

}  // namespace
}  // namespace glimmerbox::app
