// What a pipe run costs on top of the agent it starts, and what the scheduler costs while the
// agent cannot be installed.
//
// 1. Run overhead: POST /pipes/:id/run through an in-process engine server (one new loopback
//    connection a request) with the project's fake agent under bun, timed to the agent's first
//    output line reaching the output hook and to the run's row finished (the end hook, called
//    after the row, the scheduler state, the run log and the history are written), over --runs
//    runs (default 100). Baseline, taken in turns in the same run: the same fake agent started by
//    hand with the same command line in the same pipe folder (its files as the run left them),
//    timed to its first stdout line and to its exit. Goal: within 1.5x.
// 2. Scheduler with the agent missing (its install refused, the folder holding the registry's
//    message): 100 enabled pipes (every 5 minutes) over --idle-seconds (default 60; the goal is
//    stated for 600): CPU of this process against a scheduler over an empty pipes folder, the
//    failed rows written and the log lines at info and above, per pipe and hour. Goals: under
//    0.2 % of one core more, one log line per pipe.
//
// Usage: bench_pipes_run_bench [--runs N] [--idle-seconds S]. Pin it: taskset -c 0,1.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/agents/agent_executor.h"
#include "glimmerbox/core/agents/agent_status.h"
#include "glimmerbox/core/agents/installer.h"
#include "glimmerbox/core/pipes/pipe_manager.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/temp_dir.h"
#include "support/latency.h"

namespace gb = glimmerbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIdlePipes = 100;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pipes_run_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// When the current run's first line and its end arrived.
struct RunClock {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> first_line, finished;
  void reset() {
    std::lock_guard lock(mutex);
    first_line.reset();
    finished.reset();
  }
  void line() {
    std::lock_guard lock(mutex);
    if (!first_line) first_line = Clock::now();
    changed.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex);
    finished = Clock::now();
    changed.notify_all();
  }
  bool wait_finished() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [this] { return finished.has_value(); });
  }
};

// The fake agent started by hand as a run starts it: its first stdout line and its exit.
std::pair<double, double> by_hand(const gb::core::agents::AgentPaths& paths, const fs::path& folder) {
  gb::base::ProcessOptions options;
  options.program = GLIMMERBOX_BUN;
  options.args = {paths.entry_script().string(), "--mode", "json", "--no-session", "--provider", "glimmerbox",
                  "--model", "MiniMax-M2.1", "-p", "Summarise my day."};
  options.working_dir = folder;
  options.new_process_group = true;
  const auto start = Clock::now();
  auto child = gb::base::spawn_process(options);
  if (!child) die("spawn: " + child.error().message);
  gb::base::ChildPipes pipes = child->release_pipes();
  std::string pending;
  char buffer[8192];
  std::optional<Clock::time_point> first;
  while (true) {
    const ssize_t n = ::read(pipes.stdout_fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    if (!first && pending.find('\n') != std::string::npos) first = Clock::now();
  }
  auto status = child->wait(gb::base::deadline_after(std::chrono::seconds(60)));
  if (!status) die("wait: " + status.error().message);
  const auto end = Clock::now();
  return {ms_between(start, first.value_or(end)), ms_between(start, end)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 100;
  int idle_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::string_view(argv[i]) == "--idle-seconds" && i + 1 < argc) idle_seconds = std::max(1, std::atoi(argv[++i]));
  }
  if (!gb::base::init_logging({.filter = "warn"})) die("logging");
  gb::test::TempDir dir("gb-pipes-run-bench");
  gb::core::agents::AgentPaths paths;
  paths.data_dir = dir.path() / "data";
  paths.home = dir.path() / "home";
  paths.bun_candidates = {GLIMMERBOX_BUN};
  paths.install_env = {{"BUN_INSTALL_CACHE_DIR", (dir.path() / "bun-cache").string()}};
  fs::create_directories(*paths.home);
  gb::base::ProcessOptions pack;
  pack.program = "npm";
  pack.args = {"pack", GLIMMERBOX_FAKE_AGENT_DIR, "--pack-destination", dir.path().string()};
  auto packed = gb::base::run_process(pack, std::chrono::seconds(60));
  if (!packed || !packed->status.success()) die("npm pack of the fake agent failed");
  fs::path tarball;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".tgz") tarball = entry.path();
  }
  if (auto r = gb::core::agents::install_agent(paths, tarball.string()); !r) die(r.error().message);

  const fs::path pipes_dir = paths.data_dir / "pipes";
  fs::create_directories(pipes_dir / "bench");
  std::ofstream(pipes_dir / "bench" / "pipe.md") << "---\nschedule: manual\n---\n\nSummarise my day.\n";
  std::ofstream(pipes_dir / "bench" / "fake-pi.json") << "{}";

  gb::base::Runtime runtime;
  auto db = runtime.block_on(gb::db::DatabaseManager::create((dir.path() / "db.sqlite").string()));
  if (!db) die(db.error().message);
  {
    auto clock = std::make_shared<RunClock>();
    auto registry = std::make_shared<gb::engine::server::PipeTokenRegistry>();
    gb::core::pipes::PipeManagerOptions options;
    options.pipes_dir = pipes_dir;
    options.agents["pi"] = std::make_shared<gb::core::agents::PiAgent>(paths, "https://cloud.example/v1", std::nullopt);
    options.store = gb::core::pipes::make_database_execution_store(*db);
    options.tokens = registry;
    options.home = paths.home;
    options.output_hook = [clock](const std::string&, std::int64_t, const std::string& line) {
      if (line != R"({"type":"pipe_done"})") clock->line();
    };
    options.run_hook = [clock](const std::string&, bool, double, const std::optional<std::string>&) { clock->end(); };
    auto manager = gb::core::pipes::PipeManager::create(std::move(options));
    runtime.block_on(manager->load_pipes());
    auto server = gb::test::start_engine_server(runtime, dir.path(), *db, [&](gb::engine::server::EngineServer& r) {
      r.pipe_manager = manager;
      r.pipe_token_registry = registry;
    });
    if (!server) die(server.error().message);
    manager->set_api_port(server->http->port());

    std::vector<double> run_first, run_row, hand_first, hand_exit;
    for (int i = 0; i < runs + 3; ++i) {
      clock->reset();
      const auto start = Clock::now();
      auto reply = gb::test::http_request(server->http->port(), "POST", "/pipes/bench/run", "", {});
      if (reply.status != 200 || reply.body.find("error") != std::string::npos) die("run: " + reply.body);
      if (!clock->wait_finished()) die("the run did not end");
      const auto [first, exit] = by_hand(paths, pipes_dir / "bench");
      if (i < 3) continue;  // bun's and the page cache's first runs
      run_first.push_back(ms_between(start, clock->first_line.value_or(*clock->finished)));
      run_row.push_back(ms_between(start, *clock->finished));
      hand_first.push_back(first);
      hand_exit.push_back(exit);
    }
    const auto rf = gb::bench::percentiles(run_first);
    const auto rr = gb::bench::percentiles(run_row);
    const auto hf = gb::bench::percentiles(hand_first);
    const auto he = gb::bench::percentiles(hand_exit);
    std::printf("pipe run overhead: %d runs of the fake agent under bun\n", runs);
    std::printf("  POST /pipes/:id/run to first line  p50 %.1f ms  p95 %.1f ms\n", rf.p50, rf.p95);
    std::printf("  by hand to first line              p50 %.1f ms  p95 %.1f ms  ratio p50 %.2fx p95 %.2fx\n", hf.p50,
                hf.p95, rf.p50 / hf.p50, rf.p95 / hf.p95);
    std::printf("  POST /pipes/:id/run to row finished p50 %.1f ms  p95 %.1f ms\n", rr.p50, rr.p95);
    std::printf("  by hand to exit                    p50 %.1f ms  p95 %.1f ms  ratio p50 %.2fx p95 %.2fx\n", he.p50,
                he.p95, rr.p50 / he.p50, rr.p95 / he.p95);
    std::printf("  (goal: within 1.5x)\n");
    std::fflush(stdout);
    server->http.reset();
  }

  // The agent's install refused: its folder holds the registry's message, as the installer
  // leaves it.
  gb::core::agents::AgentPaths missing = paths;
  missing.data_dir = dir.path() / "no-agent";
  gb::core::agents::record_install_outcome(missing, "pi installation failed: error: GET http://127.0.0.1/x - 404");
  const fs::path idle_dir = dir.path() / "idle-pipes";
  for (int p = 0; p < kIdlePipes; ++p) {
    const fs::path folder = idle_dir / fmt::format("pipe-{:03}", p);
    fs::create_directories(folder);
    std::ofstream(folder / "pipe.md") << "---\nschedule: every 5m\n---\n\nSummarise.\n";
  }
  fs::create_directories(dir.path() / "no-pipes");
  struct Idle {
    double cpu_ms = 0;
    std::size_t lines = 0;
  };
  auto idle = [&](const fs::path& folder) {
    gb::core::pipes::PipeManagerOptions o;
    o.pipes_dir = folder;
    o.agents["pi"] = std::make_shared<gb::core::agents::PiAgent>(missing, "https://cloud.example/v1", std::nullopt);
    o.store = gb::core::pipes::make_database_execution_store(*db);
    auto scheduled = gb::core::pipes::PipeManager::create(std::move(o));
    runtime.block_on(scheduled->load_pipes());
    gb::test::LogCapture log("glimmerbox_core::pipes");
    const std::clock_t start = std::clock();
    scheduled->start_scheduler(runtime);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    scheduled->stop_scheduler();
    Idle out;
    out.cpu_ms = 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    for (const auto& level : {"info", "warning", "error"}) out.lines += log.texts(level).size();
    return out;
  };
  const Idle with_pipes = idle(idle_dir);
  const Idle without = idle(dir.path() / "no-pipes");
  auto rows = runtime.block_on((*db)->read_pool->run([](gb::db::Connection& c) -> gb::base::Result<std::int64_t> {
    auto s = c.query("SELECT COUNT(*) FROM pipe_executions WHERE error_type = 'agent_unavailable'");
    if (!s) return gb::base::fail(s.error());
    auto more = s->step();
    if (!more || !*more) return std::int64_t{0};
    return s->row().get<std::int64_t>(0).value_or(0);
  }));
  const double hours = idle_seconds / 3600.0;
  std::printf("scheduler with the agent missing, %d s, %d enabled pipes every 5 minutes:\n", idle_seconds, kIdlePipes);
  std::printf("  CPU %.1f ms with the pipes, %.1f ms with none: %.4f %% of one core more (goal under 0.2 %%)\n",
              with_pipes.cpu_ms, without.cpu_ms,
              100.0 * (with_pipes.cpu_ms - without.cpu_ms) / (idle_seconds * 1000.0));
  std::printf("  failed rows %lld (%.1f per pipe and hour); log lines at info and above %zu with the pipes, %zu with "
              "none (%.2f per pipe and hour; goal one per pipe)\n",
              static_cast<long long>(rows ? *rows : -1), (rows ? *rows : 0) / (kIdlePipes * hours), with_pipes.lines,
              without.lines, (with_pipes.lines - without.lines) / (kIdlePipes * std::max(hours, 1.0)));
  db->reset();
  runtime.shutdown();
  return 0;
}
