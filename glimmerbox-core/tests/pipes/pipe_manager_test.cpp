// The pipe manager with the fake agent and a real execution store: runs and their records,
// refusal of a second run, stop (also while a run is being prepared), the engine's stop and
// time-out killing the run's process group, tokens of restricted runs, the scheduler, and
// installs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipe_fixture.h"
#include "../proc_probe.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/agents/agent_executor.h"
#include "glimmerbox/core/pipes/pipe_manager.h"
#include "glimmerbox/core/pipes/sync_manifest.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/sqlite3_shell.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
// The shared test helpers; `test` alone can name this folder's oracle namespace instead.
namespace support = glimmerbox::test;
using agents::testing::process_gone_within;

// Records the tokens the manager registers and withdraws.
struct RecordingTokens : PipeTokenSink {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const PipePermissions>> active;
  std::vector<std::string> seen;
  void register_token(const std::string& token, std::shared_ptr<const PipePermissions> permissions,
                      base::Deadline) override {
    std::lock_guard lock(mutex);
    active[token] = std::move(permissions);
    seen.push_back(token);
  }
  void unregister_token(const std::string& token) override {
    std::lock_guard lock(mutex);
    active.erase(token);
  }
};

// The pid a fake agent's grandchild wrote into `file`, waiting for it to appear; 0 if it never does.
int wait_for_pid(const fs::path& file, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int pid = 0;
    std::ifstream(file) >> pid;
    if (pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// The database's store, except that creating a row waits until the test lets it go: a stop
// can then land while a run is being prepared.
struct HeldStore : PipeExecutionStore {
  explicit HeldStore(std::shared_ptr<PipeExecutionStore> inner) : inner(std::move(inner)) {}
  std::shared_ptr<PipeExecutionStore> inner;
  std::promise<void> entered_promise, release_promise;
  std::shared_future<void> entered = entered_promise.get_future().share();
  std::shared_future<void> release = release_promise.get_future().share();

  base::Task<base::Result<std::int64_t>> create_execution(std::string pipe, std::string trigger, std::string model,
                                                          std::optional<std::string> provider) override {
    entered_promise.set_value();
    auto waiting = base::spawn_blocking([f = release] { f.wait(); });
    co_await std::move(waiting);
    auto creating = inner->create_execution(std::move(pipe), std::move(trigger), std::move(model), std::move(provider));
    co_return co_await std::move(creating);
  }
  base::Task<base::Result<void>> mark_running(std::int64_t id, std::optional<std::uint32_t> pid) override {
    return inner->mark_running(id, pid);
  }
  base::Task<base::Result<void>> finish_execution(std::int64_t id, std::string status, std::string out, std::string err,
                                                  std::optional<std::int32_t> code, std::optional<std::string> type,
                                                  std::optional<std::string> message) override {
    return inner->finish_execution(id, std::move(status), std::move(out), std::move(err), code, std::move(type),
                                   std::move(message));
  }
  base::Task<base::Result<std::vector<PipeExecution>>> get_executions(std::string pipe, std::int32_t limit) override {
    return inner->get_executions(std::move(pipe), limit);
  }
  base::Task<base::Result<std::uint32_t>> mark_interrupted() override { return inner->mark_interrupted(); }
  base::Task<base::Result<std::optional<PipeSchedulerState>>> get_scheduler_state(std::string pipe) override {
    return inner->get_scheduler_state(std::move(pipe));
  }
  base::Task<base::Result<void>> record_scheduler_result(std::string pipe, bool success) override {
    return inner->record_scheduler_result(std::move(pipe), success);
  }
  base::Task<base::Result<std::uint32_t>> cleanup_executions(std::int32_t keep) override {
    return inner->cleanup_executions(keep);
  }
  base::Task<base::Result<std::map<std::string, PipeSchedulerState>>> list_scheduler_states() override {
    return inner->list_scheduler_states();
  }
  base::Task<base::Result<std::map<std::string, std::vector<PipeExecution>>>> recent_executions_all(
      std::int32_t per_pipe) override {
    return inner->recent_executions_all(per_pipe);
  }
};

class PipeManagerTest : public testing::PipeFixture {
 protected:
  void release_before_shutdown() override { manager_.reset(); }

  std::shared_ptr<PipeManager> make(std::function<void(PipeManagerOptions&)> adjust = {}) {
    PipeManagerOptions o = options();
    o.tokens = tokens_;
    o.output_hook = [this](const std::string& name, std::int64_t id, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(name + "#" + std::to_string(id) + " " + line);
    };
    o.run_hook = [this](const std::string&, bool success, double, const std::optional<std::string>& error) {
      std::lock_guard lock(mutex_);
      finished_.push_back(success ? "ok" : error.value_or("?"));
    };
    o.notify_hook = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      notes_.push_back(text);
    };
    if (adjust) adjust(o);
    manager_ = PipeManager::create(std::move(o));
    runtime_.block_on(manager_->load_pipes());
    return manager_;
  }

  // Waits until `n` runs have finished.
  bool wait_finished(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (finished_.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<PipeExecution> rows(const std::string& name) {
    auto r = runtime_.block_on(manager_->store()->get_executions(name, -1));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<PipeExecution>{};
  }

  std::shared_ptr<RecordingTokens> tokens_ = std::make_shared<RecordingTokens>();
  std::shared_ptr<PipeManager> manager_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> finished_;
  std::vector<std::string> notes_;
};

TEST_F(PipeManagerTest, ManualRunRecordsItsRowLogAndHistoryAndRefusesASecondRun) {
  add_pipe("digest", "schedule: manual\nenabled: false\n", R"({"slowMs":150})");
  auto manager = make();
  ASSERT_TRUE(runtime_.block_on(manager->run_pipe("digest")));
  auto second = runtime_.block_on(manager->run_pipe("digest"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "pipe 'digest' is already running");
  auto status = runtime_.block_on(manager->get_pipe("digest"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->is_running);
  EXPECT_TRUE(status->current_execution_id.has_value());
  ASSERT_TRUE(wait_finished(1));

  const auto all = rows("digest");
  ASSERT_EQ(all.size(), 1u);  // the refused run left no row
  EXPECT_EQ(all[0].status, "completed");
  EXPECT_EQ(all[0].exit_code, 0);
  EXPECT_EQ(all[0].trigger_type, "manual");
  EXPECT_TRUE(all[0].pid.has_value());
  EXPECT_NE(all[0].stdout_text.find("agent_end"), std::string::npos);
  EXPECT_EQ(all[0].stdout_text.find("_delta"), std::string::npos);  // streaming fragments dropped
  {
    std::lock_guard lock(mutex_);
    ASSERT_GE(lines_.size(), 2u);
    const std::string prefix = "digest#" + std::to_string(all[0].id) + " ";
    for (const auto& line : lines_) EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_EQ(lines_.back(), prefix + R"({"type":"pipe_done"})");
  }
  const auto logs = manager->run_logs("digest");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].success);
  EXPECT_EQ(std::distance(fs::directory_iterator(pipes_dir_ / "digest" / "logs"), fs::directory_iterator()), 1);
  status = runtime_.block_on(manager->get_pipe("digest"));
  EXPECT_FALSE(status->is_running);
  EXPECT_EQ(status->last_success, true);
  EXPECT_FALSE(status->current_execution_id.has_value());
  // The run started by hand tells the user how it ended, once its bookkeeping is done.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mutex_);
      if (!notes_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(notes_, std::vector<std::string>{"pipe 'digest' finished"});
}

// The agent's own exit code is kept with the row of the run it ended, also when it failed; a
// run the engine ended (a time-out, a stop) has none.
TEST_F(PipeManagerTest, ARunsRowKeepsTheAgentsExitCode) {
  add_pipe("broken", "schedule: manual\n", R"({"exitCode":3,"stderr":"boom"})");
  auto manager = make();
  ASSERT_TRUE(runtime_.block_on(manager->run_pipe("broken")));
  ASSERT_TRUE(wait_finished(1));
  const auto all = rows("broken");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "failed");
  EXPECT_EQ(all[0].exit_code, 3);
  EXPECT_NE(all[0].stderr_text.find("boom"), std::string::npos);
}

// A run refused for the pipe's own text (a limit that does not read, a pipe.md that does not)
// is a failed run where the user looks: its row, the pipe's last error, its failures in a row.
// Refusals that say nothing of the text (no such pipe or agent) leave no row.
TEST_F(PipeManagerTest, RefusesUnknownPipesAgentsMalformedLimitsAndBrokenTextsRecordingTheTextsRefusals) {
  add_pipe("other", "agent: claude\n");
  add_pipe("hours", "time_range: \"9.00-17.00\"\n");
  add_pipe("days", "days: mon,weekdays\n");
  add_pipe("loop", "a: &a [*a]\n");
  auto manager = make();
  struct Case {
    const char* name;
    const char* error;
    bool recorded;
  };
  const Case cases[] = {
      {"ghost", "pipe 'ghost' not found", false},
      {"other", "agent 'claude' not available", false},
      {"hours", "pipe 'hours': invalid time_range '9.00-17.00' (expected HH:MM-HH:MM)", true},
      {"days", "pipe 'days': invalid days entry 'weekdays' (expected mon..sun or monday..sunday)", true},
      {"loop",
       "pipe 'loop': pipe.md cannot be read: front matter holds an alias inside the very node it names, which would "
       "repeat for ever at line 2 column 8",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runtime_.block_on(manager->run_pipe(c.name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    const auto all = rows(c.name);
    if (!c.recorded) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    EXPECT_EQ(r.error().code, base::ErrorCode::kInvalidInput);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, "failed");
    EXPECT_EQ(all[0].trigger_type, "manual");
    EXPECT_EQ(all[0].error_type, "invalid_pipe");
    EXPECT_EQ(all[0].error_message, c.error);
    auto status = runtime_.block_on(manager->get_pipe(c.name));
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->is_running);
    EXPECT_EQ(status->last_success, false);
    EXPECT_EQ(status->last_error, c.error);
    EXPECT_EQ(status->consecutive_failures, 1);
  }
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(finished_.empty()) << "no agent ran";
}

// Switched on, a pipe whose limits do not read would be refused at every run: enabling it is
// refused with the reason and leaves its file alone; switching it off always works.
TEST_F(PipeManagerTest, EnablingAPipeWhoseLimitsDoNotReadIsRefused) {
  add_pipe("noon", "time_range: noon\nenabled: false\n");
  auto manager = make();
  const std::string before = support::read_file(pipes_dir_ / "noon" / "pipe.md");
  auto enabled = runtime_.block_on(manager->enable_pipe("noon", true));
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message, "pipe 'noon': invalid time_range 'noon' (expected HH:MM-HH:MM)");
  EXPECT_EQ(support::read_file(pipes_dir_ / "noon" / "pipe.md"), before);
  EXPECT_FALSE(runtime_.block_on(manager->get_pipe("noon"))->config.enabled);
  EXPECT_TRUE(runtime_.block_on(manager->enable_pipe("noon", false)));
}

// A switched-on pipe whose limit does not read, written by hand: each time it falls due the
// scheduler leaves a failed row saying why (and the list its last error), with one warning.
TEST_F(PipeManagerTest, ADuePipeWhoseLimitsDoNotReadLeavesAFailedRowEachTimeItFallsDue) {
  add_pipe("noon", "schedule: every 0m\ntime_range: noon\n");
  support::LogCapture log("glimmerbox_core::pipes");
  auto manager = make([](PipeManagerOptions& o) { o.scheduler_period = std::chrono::milliseconds(30); });
  manager->start_scheduler(runtime_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rows("noon").size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  manager->stop_scheduler();
  // A failed start is recorded as a row created, then finished: the last one may still be
  // between the two when the scheduler stops.
  const auto settled = [&] {
    const auto found = rows("noon");
    return std::none_of(found.begin(), found.end(), [](const auto& row) { return row.status == "queued"; });
  };
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !settled() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string reason = "pipe 'noon': invalid time_range 'noon' (expected HH:MM-HH:MM)";
  const auto all = rows("noon");
  ASSERT_GE(all.size(), 3u);
  for (const auto& row : all) {
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.trigger_type, "scheduled");
    EXPECT_EQ(row.error_type, "invalid_pipe");
    EXPECT_EQ(row.error_message, reason);
  }
  const auto status = runtime_.block_on(manager->get_pipe("noon"));
  EXPECT_EQ(status->last_error, reason);
  EXPECT_GE(status->consecutive_failures, 3);
  std::size_t warned = 0;
  for (const std::string& line : log.texts("warning")) warned += line == "scheduler: pipe 'noon' not started: " + reason;
  EXPECT_EQ(warned, 1u);
}

TEST_F(PipeManagerTest, StopKillsTheProcessGroupAndTheRowStaysCancelled) {
  const fs::path grandchild = dir_.path() / "grandchild.pid";
  add_pipe("long", "schedule: manual\n",
           R"({"hang":true,"grandchildPidFile":")" + grandchild.string() + R"("})");
  auto manager = make();
  ASSERT_TRUE(runtime_.block_on(manager->run_pipe("long")));
  const int grandchild_pid = wait_for_pid(grandchild);
  ASSERT_GT(grandchild_pid, 0);

  ASSERT_TRUE(runtime_.block_on(manager->stop_pipe("long")));
  EXPECT_TRUE(process_gone_within(grandchild_pid, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_finished(1));
  const auto all = rows("long");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "cancelled");  // the run's own late finish did not replace it
  EXPECT_EQ(all[0].error_type, "cancelled");
  EXPECT_FALSE(runtime_.block_on(manager->get_pipe("long"))->is_running);
  // Stopping what does not run succeeds and writes nothing.
  EXPECT_TRUE(runtime_.block_on(manager->stop_pipe("long")));
}

TEST_F(PipeManagerTest, EngineStopInterruptsARunningPipeWithoutWaitingForItsDeadline) {
  const fs::path grandchild = dir_.path() / "grandchild.pid";
  add_pipe("long", "schedule: manual\nallow_apps: [Slack]\n",
           R"({"hang":true,"grandchildPidFile":")" + grandchild.string() + R"("})");
  add_pipe("later", "schedule: manual\n");
  auto manager = make();  // the run's deadline is the real five minutes
  ASSERT_TRUE(runtime_.block_on(manager->run_pipe("long")));
  const int grandchild_pid = wait_for_pid(grandchild);
  ASSERT_GT(grandchild_pid, 0);

  const auto started = std::chrono::steady_clock::now();
  runtime_.block_on(manager->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(process_gone_within(grandchild_pid, std::chrono::seconds(10)));
  // The run's own end has come and gone within the stop: history, token, hook.
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(finished_, std::vector<std::string>{"interrupted"});
  }
  EXPECT_EQ(manager->run_logs("long").size(), 1u);
  {
    std::lock_guard lock(tokens_->mutex);
    EXPECT_TRUE(tokens_->active.empty());
  }
  const auto all = rows("long");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "failed");
  EXPECT_EQ(all[0].error_type, "interrupted");
  EXPECT_EQ(all[0].error_message, "interrupted by engine stop");
  // Nothing starts once the engine stops.
  auto refused = runtime_.block_on(manager->run_pipe("later"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the engine is stopping");
  EXPECT_TRUE(rows("later").empty());
}

TEST_F(PipeManagerTest, AStopDuringARunsPreparationEndsItsRowAndStartsNoAgent) {
  const fs::path grandchild = dir_.path() / "grandchild.pid";
  add_pipe("long", "schedule: manual\n", R"({"hang":true,"grandchildPidFile":")" + grandchild.string() + R"("})");
  std::shared_ptr<HeldStore> held;
  auto manager = make([&](PipeManagerOptions& o) {
    held = std::make_shared<HeldStore>(o.store);
    o.store = held;
  });
  base::Result<void> started = base::fail(base::ErrorCode::kInternal, "not run");
  std::thread running([&] { started = runtime_.block_on(manager->run_pipe("long")); });
  held->entered.wait();
  ASSERT_TRUE(runtime_.block_on(manager->stop_pipe("long")));  // the row does not exist yet
  held->release_promise.set_value();
  running.join();
  EXPECT_TRUE(started);
  const auto all = rows("long");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "cancelled");  // not left "running" until the next start
  const auto status = runtime_.block_on(manager->get_pipe("long"));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->is_running);
  EXPECT_FALSE(status->current_execution_id);
  EXPECT_EQ(wait_for_pid(grandchild, std::chrono::seconds(2)), 0);  // no agent was started
}

TEST_F(PipeManagerTest, TimeOutKillsTheRunAndRecordsTimedOut) {
  const fs::path grandchild = dir_.path() / "grandchild.pid";
  add_pipe("slow", "schedule: manual\n", R"({"hang":true,"grandchildPidFile":")" + grandchild.string() + R"("})");
  auto manager = make([](PipeManagerOptions& o) { o.run_timeout = std::chrono::seconds(2); });
  ASSERT_TRUE(runtime_.block_on(manager->run_pipe("slow")));
  ASSERT_TRUE(wait_finished(1));
  const int grandchild_pid = wait_for_pid(grandchild, std::chrono::seconds(1));
  ASSERT_GT(grandchild_pid, 0);
  EXPECT_TRUE(process_gone_within(grandchild_pid, std::chrono::seconds(10)));
  const auto all = rows("slow");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "timed_out");
  EXPECT_EQ(all[0].error_message, "execution timed out after 2s");
  EXPECT_FALSE(all[0].exit_code) << "the engine ended it: the agent gave no exit code";
  const auto logs = manager->run_logs("slow");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].stderr_text, "execution timed out after 2s");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(finished_, std::vector<std::string>{"timeout"});
}

// Every run is known to the engine by its token, limits or not: an unrestricted pipe's agent
// must still be refused what no pipe may do.
TEST_F(PipeManagerTest, EveryRunGetsARegisteredTokenUntilItEnds) {
  add_pipe("limited", "allow_apps: [Slack]\nallow_raw_sql: true\n", R"({"slowMs":100})");
  add_pipe("open", "schedule: manual\n", R"({"slowMs":100})");
  auto manager = make();
  for (const char* name : {"limited", "open"}) {
    ASSERT_TRUE(runtime_.block_on(manager->run_pipe(name))) << name;
    std::lock_guard lock(tokens_->mutex);
    ASSERT_EQ(tokens_->seen.size(), name == std::string("limited") ? 1u : 2u);
    const std::string token = tokens_->seen.back();
    ASSERT_TRUE(tokens_->active.contains(token)) << name;
    const auto& p = *tokens_->active.at(token);
    EXPECT_EQ(p.pipe_token, token);
    EXPECT_EQ(token.size(), 24u);
    EXPECT_EQ(token.rfind("gb_pipe_", 0), 0u);
    // The agent learns its token from the permission file, which the extension tells it to send.
    const std::string file = support::read_file(pipes_dir_ / name / ".glimmerbox-permissions.json");
    EXPECT_NE(file.find("\"pipe_token\":\"" + token + "\""), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(pipes_dir_ / name / ".pi" / "extensions" / "glimmerbox-permissions.ts")) << name;
    if (name == std::string("limited")) {
      EXPECT_EQ(p.allow_apps, std::vector<std::string>{"slack"});
      EXPECT_FALSE(p.raw_sql_allowed());
    } else {
      EXPECT_TRUE(p.is_unrestricted());
    }
  }
  ASSERT_TRUE(wait_finished(2));
  std::lock_guard lock(tokens_->mutex);
  EXPECT_TRUE(tokens_->active.empty());  // withdrawn at each run's end
  EXPECT_NE(tokens_->seen[0], tokens_->seen[1]);
}

TEST_F(PipeManagerTest, SchedulerStartsDuePipesOnceAtATime) {
  add_pipe("often", "schedule: every 0m\n", R"({"slowMs":400})");
  add_pipe("cron", "schedule: \"* * * * *\"\n");
  add_pipe("never", "schedule: \"  Manual \"\n");
  add_pipe("off", "schedule: every 0m\nenabled: false\n");
  add_pipe("broken", "schedule: every 2 days\n");
  // The scheduler's clock stands still: on the real one a slow run of this test crosses a
  // minute, and the cron pipe is rightly due again.
  auto manager = make([](PipeManagerOptions& o) {
    o.scheduler_period = std::chrono::milliseconds(100);
    o.clock = [] { return *base::parse_rfc3339("2026-03-04T05:06:30Z"); };
  });
  manager->start_scheduler(runtime_);
  ASSERT_TRUE(wait_finished(3));
  manager->stop_scheduler();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(wait_finished(finished_.size()));
  const auto often = rows("often");
  ASSERT_GE(often.size(), 2u);
  for (const auto& row : often) EXPECT_EQ(row.trigger_type, "scheduled");
  // Never two at once: each run started after the one before had finished.
  for (std::size_t i = 0; i + 1 < often.size(); ++i) {
    ASSERT_TRUE(often[i + 1].finished_at);
    EXPECT_GE(*often[i].started_at, *often[i + 1].finished_at);
  }
  EXPECT_EQ(rows("cron").size(), 1u);  // due once since 1970, then not for a minute
  EXPECT_TRUE(rows("never").empty());
  EXPECT_TRUE(rows("off").empty());
  EXPECT_TRUE(rows("broken").empty());
}

// A pipe that falls due while its agent cannot be installed gets a failed row with the
// install's own message, once each time it falls due, with one warning; once the agent is
// there the pipe runs at the next pass.
TEST_F(PipeManagerTest, ADuePipeWithoutItsAgentGetsAFailedRowSayingWhyThenRunsOnceItIsThere) {
  add_pipe("hourly", "schedule: every 1h\n");
  add_pipe("later", "schedule: manual\n");
  const fs::path aside = dir_.path() / "agent-aside";
  fs::rename(paths_.agent_dir(), aside);
  fs::create_directories(paths_.agent_dir());
  const std::string refusal = "pi installation failed: error: GET http://127.0.0.1:9/x - 404";
  std::ofstream(paths_.agent_dir() / ".install-error") << refusal;
  support::LogCapture log("glimmerbox_core::pipes");
  auto manager = make([](PipeManagerOptions& o) { o.scheduler_period = std::chrono::milliseconds(50); });
  manager->start_scheduler(runtime_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rows("hourly").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ten more passes
  // The registry's refusal in one plain sentence.
  const std::string reason =
      "The coding agent " + paths_.package.spec() + " could not be installed: the package registry does not have it.";
  auto failed = rows("hourly");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, "failed");
  EXPECT_EQ(failed[0].trigger_type, "scheduled");
  EXPECT_EQ(failed[0].error_type, "agent_unavailable");
  EXPECT_EQ(failed[0].error_message, reason);
  EXPECT_TRUE(rows("later").empty());
  std::size_t warned = 0;
  for (const std::string& line : log.texts("warning")) warned += line == "pipe 'hourly' not run: " + reason;
  EXPECT_EQ(warned, 1u);

  fs::remove_all(paths_.agent_dir());
  fs::rename(aside, paths_.agent_dir());
  ASSERT_TRUE(wait_finished(1));
  manager->stop_scheduler();
  const auto all = rows("hourly");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const PipeExecution& e) { return e.status == "completed"; }), 1);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(notes_.empty()) << "only runs started by hand notify";
}

TEST_F(PipeManagerTest, SchedulerCleanUpKeepsWhatAWindowQueryKeeps) {
  GLIMMERBOX_REQUIRE_TOOL("sqlite3");
  const fs::path db_file = dir_.path() / "db.sqlite";
  std::string inserts = "BEGIN;";
  for (int i = 0; i < 70; ++i) {
    inserts += "INSERT INTO pipe_executions (pipe_name, status) VALUES ('" + std::string(i % 7 == 0 ? "b" : "a") +
               "', 'completed');";
  }
  inserts += "COMMIT;";
  ASSERT_TRUE(support::run_sqlite3_script(db_file, inserts).status.success());
  const std::string kept_query =
      "SELECT group_concat(id) FROM (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY pipe_name "
      "ORDER BY id DESC) AS rn FROM pipe_executions) WHERE rn <= 50 ORDER BY id);";
  const std::string expected = support::run_sqlite3_script(db_file, kept_query).out;
  auto manager = make([](PipeManagerOptions& o) {
    o.cleanup_period = std::chrono::milliseconds(0);
    o.scheduler_period = std::chrono::hours(1);
  });
  manager->start_scheduler(runtime_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rows("a").size() + rows("b").size() == 70 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  manager->stop_scheduler();
  EXPECT_EQ(rows("a").size(), 50u);
  EXPECT_EQ(rows("b").size(), 10u);
  EXPECT_EQ(support::run_sqlite3_script(db_file, "SELECT group_concat(id) FROM (SELECT id FROM pipe_executions ORDER BY id);")
                .out,
            expected);
}

TEST_F(PipeManagerTest, InstallsFromFilesAndLoopbackUrlsDisabledAndRefusesUnsafeSources) {
  support::LoopbackHttpServer registry([](const support::ReceivedRequest& request, support::LoopbackHttpServer::Connection& c) {
    if (request.target == "/big.md") return c.respond(200, "---\nenabled: true\n---\n" + std::string(4096, 'x'));
    if (request.target == "/missing.md") return c.respond(404, "no");
    if (request.target == "/prose.md") return c.respond(200, "not a pipe");
    if (request.target == "/noon.md") return c.respond(200, "---\ntime_range: noon\n---\nx\n");
    if (request.target == "/loop.md") return c.respond(200, "---\na: &a [*a]\n---\n");
    c.respond(200, "---\nschedule: every 1h\n---\n\nDo it.\n");
  });
  auto manager = make([](PipeManagerOptions& o) { o.max_download_bytes = 2048; });
  const fs::path local = dir_.path() / "weekly" / "pipe.md";
  fs::create_directories(local.parent_path());
  std::ofstream(local) << "---\nschedule: daily\n---\nHi\n";
  const fs::path broken = dir_.path() / "broken.md";
  std::ofstream(broken) << "---\nschedule: daily\nHi\n";
  fs::create_directories(dir_.path() / "latin1");
  std::ofstream(dir_.path() / "latin1" / "pipe.md") << "---\nschedule: caf\xe9\n---\nHi\n";

  auto from_url = runtime_.block_on(manager->install_pipe(registry.url("/digest.md")));
  ASSERT_TRUE(from_url) << from_url.error().message;
  EXPECT_EQ(*from_url, "digest");
  auto from_file = runtime_.block_on(manager->install_pipe(local.string()));
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(*from_file, "weekly");
  for (const char* name : {"digest", "weekly"}) {
    auto status = runtime_.block_on(manager->get_pipe(name));
    ASSERT_TRUE(status) << name;
    EXPECT_FALSE(status->config.enabled) << name;  // the user switches it on
  }

  struct Case {
    std::string source;
    std::string error_start;
  };
  const Case cases[] = {
      {"http://example.com/evil.md", "refusing to download a pipe over plain http"},
      {registry.url("/a%5C..%5Cb\\x.md"), "invalid pipe name"},
      {"https://host/..", "invalid pipe name '..'"},
      {registry.url("/missing.md"), "failed to download pipe: HTTP 404 Not Found"},
      {registry.url("/big.md"), "failed to download pipe: "},
      {"notes.txt", "unrecognized pipe source: 'notes.txt'"},
      {registry.url("/prose.md"), "not a valid pipe: pipe.md must start with --- (YAML front-matter)"},
      {registry.url("/noon.md"), "not a valid pipe: invalid time_range 'noon' (expected HH:MM-HH:MM)"},
      {registry.url("/loop.md"), "not a valid pipe: front matter holds an alias inside the very node it names"},
      {broken.string(), "not a valid pipe: could not find closing --- in front-matter"},
      {(dir_.path() / "latin1").string(), "not a valid pipe: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = runtime_.block_on(manager->install_pipe(c.source));
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().message.rfind(c.error_start, 0), 0u) << r.error().message;
  }
  // The store's text install checks the same way, and names the same way.
  const std::pair<std::string, std::string> texts[] = {
      {"stored", "---\nschedule: [\n---\n"},
      {"weekdays", "---\ndays: weekdays\n---\n"},
      {"evil\nline", "---\nschedule: daily\n---\n"},
  };
  for (const auto& [name, pipe_md] : texts) {
    auto text = runtime_.block_on(manager->install_pipe_text(name, pipe_md));
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error().code, base::ErrorCode::kInvalidInput);
    EXPECT_TRUE(text.error().message.starts_with("not a valid pipe: ") ||
                text.error().message == "invalid pipe name '" + name + "'")
        << text.error().message;
  }
  for (const char* name : {"big", "missing", "prose", "broken", "latin1", "stored", "noon", "loop", "weekdays",
                           "evil\nline"}) {
    EXPECT_FALSE(fs::exists(pipes_dir_ / name)) << name << " was left in the pipes folder";
  }
}

// A pipe written by a sync or mended through the configuration is listed as written when the
// call returns, however recently the list was reloaded (a reload skips a scan within 2 s).
TEST_F(PipeManagerTest, APipeWrittenBySyncOrTheConfigurationIsListedAtOnce) {
  add_pipe("mended", "a: &a [*a]\n");
  auto manager = make();
  ASSERT_TRUE(runtime_.block_on(manager->reload_pipes()));
  auto broken = runtime_.block_on(manager->get_pipe("mended"));
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->load_error.has_value());
  EXPECT_FALSE(broken->config.enabled);

  ASSERT_TRUE(runtime_.block_on(manager->update_pipe_config(
      "mended", nlohmann::json{{"raw_content", "---\nschedule: daily\n---\nfixed\n"}})));
  auto mended = runtime_.block_on(manager->get_pipe("mended"));
  ASSERT_TRUE(mended);
  EXPECT_FALSE(mended->load_error.has_value());
  EXPECT_EQ(mended->config.schedule, "daily");
  EXPECT_EQ(mended->prompt_body, "fixed");

  PipeSyncManifest merged = PipeSyncManifest::make("other", base::now_utc());
  merged.pipes["alpha"] = SyncedPipe{"---\nschedule: every 1h\nenabled: true\n---\nhi\n", "2026-05-01T00:00:00Z", "other"};
  const auto errors = runtime_.block_on(
      manager->apply_synced_pipes(merged, {PipeSyncAction{PipeSyncAction::Kind::kImported, "alpha"}}));
  EXPECT_TRUE(errors.empty());
  auto alpha = runtime_.block_on(manager->get_pipe("alpha"));
  ASSERT_TRUE(alpha) << alpha.error().message;
  EXPECT_FALSE(alpha->config.enabled);
  EXPECT_EQ(alpha->config.schedule, "every 1h");
}

// Every descriptor the process may open is taken until the object goes: the next open (the
// listing of a folder) fails with EMFILE, as it does in a process that has run out.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(entry.path().filename()));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    errno_ = errno;
  }
  ~DescriptorsExhausted() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  int error() const { return errno_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  int errno_ = 0;
};

// A reload that cannot list the pipes folder changes nothing loaded (a pipe that is not running
// would otherwise be unloaded) and says why; the next one that can list it picks up changes.
TEST_F(PipeManagerTest, AReloadThatCannotListThePipesFolderKeepsWhatIsLoaded) {
  add_pipe("notes", "schedule: manual\n");
  add_pipe("digest", "schedule: daily\n");
  auto manager = make();
  support::LogCapture log("glimmerbox_core::pipes");
  base::Result<void> reloaded;
  {
    DescriptorsExhausted none;
    ASSERT_EQ(none.error(), EMFILE);
    reloaded = runtime_.block_on(manager->reload_pipes());
  }
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message, "could not read pipes dir " + pipes_dir_.string() + ": Too many open files");
  EXPECT_TRUE(log.contains("warning: " + reloaded.error().message));
  EXPECT_EQ(runtime_.block_on(manager->list_pipes()).size(), 2u) << "a failed listing unloaded pipes";
  fs::remove_all(pipes_dir_ / "digest");
  ASSERT_TRUE(runtime_.block_on(manager->reload_pipes()));
  const auto left = runtime_.block_on(manager->list_pipes());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].config.name, "notes");
}

// A folder install copies no link as a link: one to a file inside the source becomes that
// file's content, one that leads out of it refuses the install; a source inside the pipes
// folder is refused instead of being copied into itself.
TEST_F(PipeManagerTest, FolderInstallsKeepNoLinkOutAndRefuseTheirOwnFolder) {
  add_pipe("existing", "schedule: manual\n");
  auto manager = make();
  const fs::path source = dir_.path() / "src" / "linked";
  fs::create_directories(source / "notes");
  std::ofstream(source / "pipe.md") << "---\nschedule: manual\n---\nhi\n";
  std::ofstream(source / "notes" / "a.txt") << "inside";
  fs::create_symlink(source / "notes" / "a.txt", source / "alias.txt");
  auto installed = runtime_.block_on(manager->install_pipe(source.string()));
  ASSERT_TRUE(installed) << installed.error().message;
  const fs::path copy = pipes_dir_ / "linked" / "alias.txt";
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(copy)));
  EXPECT_EQ(support::read_file(copy), "inside");

  std::ofstream(dir_.path() / "secret.txt") << "outside";
  const fs::path leaky = dir_.path() / "src" / "leaky";
  fs::create_directories(leaky);
  std::ofstream(leaky / "pipe.md") << "---\nschedule: manual\n---\nhi\n";
  fs::create_symlink(dir_.path() / "secret.txt", leaky / "secret.txt");
  fs::create_directory_symlink(dir_.path(), leaky / "up");
  struct Case {
    std::string source;
    std::string error_start;
  } cases[] = {
      {leaky.string(), "refusing to install a link that points outside the pipe's folder: "},
      {pipes_dir_.string(), "refusing to install from inside the pipes folder: "},
      {(pipes_dir_ / "existing").string(), "refusing to install from inside the pipes folder: "},
      {(pipes_dir_ / "existing" / "pipe.md").string(), "refusing to install from inside the pipes folder: "},
  };
  for (const Case& c : cases) {
    auto r = runtime_.block_on(manager->install_pipe(c.source));
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().message.rfind(c.error_start, 0), 0u) << r.error().message;
  }
  EXPECT_FALSE(fs::exists(pipes_dir_ / "leaky" / "secret.txt"));
  EXPECT_FALSE(fs::exists(pipes_dir_ / "pipes"));
}

// A folder install is measured before anything is copied: past its byte or file cap, or when
// the copy would leave the disk with less free space than recording needs, it is refused and
// nothing reaches the pipes folder.
TEST_F(PipeManagerTest, FolderInstallsAreBoundedBySizeFilesAndFreeSpace) {
  const fs::path source = dir_.path() / "src" / "bulky";
  fs::create_directories(source / "data");
  std::ofstream(source / "pipe.md") << "---\nschedule: manual\n---\nhi\n";
  for (int i = 0; i < 5; ++i) std::ofstream(source / "data" / (std::to_string(i) + ".txt")) << std::string(1000, 'd');
  struct Case {
    std::function<void(PipeManagerOptions&)> limit;
    std::string error;
  } cases[] = {
      {[](PipeManagerOptions& o) { o.max_folder_install_bytes = 4000; },
       "refusing to install '" + source.string() + "': the folder holds more than 0.0 MB, the most a pipe folder may hold"},
      {[](PipeManagerOptions& o) { o.max_folder_install_files = 3; },
       "refusing to install '" + source.string() + "': the folder holds more than 3 files, the most a pipe folder may hold"},
      {[](PipeManagerOptions& o) { o.min_free_disk_bytes = std::uint64_t{1} << 62; },
       "not enough free space to install '" + source.string() + "': it needs 0.0 MB and "},
  };
  for (const Case& c : cases) {
    auto manager = make(c.limit);
    auto r = runtime_.block_on(manager->install_pipe(source.string()));
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    EXPECT_FALSE(fs::exists(pipes_dir_ / "bulky"));
  }
  auto manager = make();
  ASSERT_TRUE(runtime_.block_on(manager->install_pipe(source.string())));
  EXPECT_EQ(support::read_file(pipes_dir_ / "bulky" / "data" / "4.txt"), std::string(1000, 'd'));
}

// Deleting a pipe leaves the tombstone the next sync carries, so the cloud's copy does not
// bring it back.
TEST_F(PipeManagerTest, DeletingAPipeWritesItsSyncTombstone) {
  add_pipe("gone", "schedule: manual\n");
  auto manager = make();
  ASSERT_TRUE(runtime_.block_on(manager->delete_pipe("gone")));
  const PipeSyncManifest local = build_local_pipe_manifest(pipes_dir_, "this-device", base::now_utc());
  EXPECT_FALSE(local.pipes.contains("gone"));
  EXPECT_TRUE(local.tombstones.contains("gone"));
}

// The breakers the engine start loaded reach the runs: a first preset that is open and cooling
// down is passed over for the pipe's own model, as a preset that does not resolve is.
TEST_F(PipeManagerTest, APresetCoolingDownFallsBackToThePipesOwnModel) {
  std::ofstream(paths_.data_dir / "store.bin")
      << R"({"settings":{"aiPresets":[{"id":"fast","model":"fast-model","provider":"openai"}]}})";
  add_pipe("digest", "schedule: manual\nmodel: own-model\npreset: [fast]\n");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    BreakerState state;
    std::int64_t cooldown_from_now;
    const char* model;
  } cases[] = {
      {BreakerState::kOpen, 3600, "own-model"},
      {BreakerState::kOpen, -10, "fast-model"},  // its cooldown is over
      {BreakerState::kHalfOpen, 3600, "fast-model"},
  };
  std::size_t runs = 0;
  for (const Case& c : cases) {
    auto fallback = std::make_shared<SharedPresetFallback>();
    fallback->state.presets["fast"] =
        PresetBreaker{c.state, BreakerReason::kRateLimit, static_cast<std::uint64_t>(now + c.cooldown_from_now), 3, 0};
    auto manager = make([&](PipeManagerOptions& o) { o.preset_fallback = fallback; });
    ASSERT_TRUE(runtime_.block_on(manager->run_pipe("digest")));
    ASSERT_TRUE(wait_finished(++runs));
    EXPECT_EQ(rows("digest").front().model, c.model) << static_cast<int>(c.state) << " " << c.cooldown_from_now;
  }
}

TEST(PipeUrls, LoopbackAndAllowedDownloadAddresses) {
  struct Case {
    const char* url;
    bool loopback;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/p.md", true, true},   {"http://localhost/p.md", true, true},
      {"http://[::1]:9/p.md", true, true},          {"https://example.com/p.md", false, true},
      {"http://example.com/p.md", false, false},    {"http://127.0.0.1.evil.com/p.md", false, false},
      {"http://localhost@evil.com/p.md", false, false}, {"ftp://127.0.0.1/p.md", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
    EXPECT_EQ(is_allowed_download_url(c.url), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace glimmerbox::core::pipes
