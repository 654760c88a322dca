// Latency of GET /pipes?include_executions=true with 100 pipes of 50 executions each (10 KB of
// stdout per row), through the whole HTTP stack of an in-process engine, against a baseline in
// the same run: the bare SQL of the same rows (the five newest per pipe by ROW_NUMBER()) through
// the sqlite3 C API, written as JSON.
//
// Printed: p50 and p95 of both (the endpoint also with timezone=utc, which skips the layer that
// rewrites every time into local time; the three taken in turns), their ratio, and the process's
// peak resident memory.
// Then the scheduler's CPU while nothing is due, over --idle-seconds (default 60; the goal is
// stated for 600), with the 100 pipes (half cron, half intervals) against none.
//
// Usage: bench_pipes_list_bench [--runs N] [--idle-seconds S]. Everything lives in a private
// temporary folder.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/pipes/pipe_manager.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_client.h"
#include "support/latency.h"

namespace gb = glimmerbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPipes = 100;
constexpr int kRowsPerPipe = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pipes_list_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// The five newest rows of every pipe straight from SQLite, written as JSON.
std::size_t baseline(sqlite3* db) {
  static const char* kSql =
      "SELECT id, pipe_name, status, trigger_type, pid, model, provider, started_at, finished_at, stdout, stderr, "
      "exit_code, error_type, error_message, duration_ms FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY pipe_name "
      "ORDER BY id DESC) AS rn FROM pipe_executions) WHERE rn <= 5 ORDER BY pipe_name, id DESC";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kSql, -1, &statement, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  nlohmann::json out = nlohmann::json::object();
  while (sqlite3_step(statement) == SQLITE_ROW) {
    nlohmann::json row = nlohmann::json::object();
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      const char* name = sqlite3_column_name(statement, c);
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(statement, c); break;
        case SQLITE_NULL: row[name] = nullptr; break;
        default: row[name] = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
      }
    }
    out[row["pipe_name"].get<std::string>()].push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return out.dump().size();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  int idle_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::string_view(argv[i]) == "--idle-seconds" && i + 1 < argc) idle_seconds = std::max(1, std::atoi(argv[++i]));
  }
  gb::base::LogConfig log_config;
  log_config.filter = "warn";
  if (!gb::base::init_logging(log_config)) die("logging");
  std::string pattern = (fs::temp_directory_path() / "gb-pipes-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  const fs::path dir = pattern;
  const fs::path pipes_dir = dir / "pipes";
  // The cron pipes fire once a day, 6 to 17 hours from now (UTC), so none falls due while the
  // benchmark runs.
  const std::time_t started = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&started, &utc);
  for (int p = 0; p < kPipes; ++p) {
    const fs::path folder = pipes_dir / fmt::format("pipe-{:03}", p);
    fs::create_directories(folder);
    // Half intervals, half cron expressions; all enabled.
    const std::string schedule = p % 2 ? fmt::format("every {}h", p % 12 + 1)
                                       : fmt::format("\"{} {} * * *\"", p % 60, (utc.tm_hour + 6 + p % 12) % 24);
    std::ofstream(folder / "pipe.md") << "---\nschedule: " << schedule << "\n---\n\nSummarise.\n";
  }

  {
    gb::base::Runtime runtime;
    auto db = runtime.block_on(gb::db::DatabaseManager::create((dir / "db.sqlite").string()));
    if (!db) die(db.error().message);
    auto filled = runtime.block_on((*db)->write_pool->run([](gb::db::Connection& c) -> gb::base::Result<void> {
      const std::string out(10 * 1024, 'o');
      if (auto r = c.execute("BEGIN"); !r) return r;
      for (int p = 0; p < kPipes; ++p) {
        for (int i = 0; i < kRowsPerPipe; ++i) {
          auto s = c.query(
              "INSERT INTO pipe_executions (pipe_name, status, trigger_type, model, started_at, finished_at, stdout, "
              "duration_ms) VALUES (?, 'completed', 'scheduled', 'MiniMax-M2.1', '2026-01-01T00:00:00+00:00', "
              "'2026-01-01T00:01:00+00:00', ?, 60000)",
              fmt::format("pipe-{:03}", p), out);
          if (!s) return gb::base::fail(s.error());
          if (auto done = s->execute(); !done) return gb::base::fail(done.error());
        }
      }
      return c.execute("COMMIT");
    }));
    if (!filled) die(filled.error().message);

    gb::core::pipes::PipeManagerOptions options;
    options.pipes_dir = pipes_dir;
    options.store = gb::core::pipes::make_database_execution_store(*db);
    auto manager = gb::core::pipes::PipeManager::create(std::move(options));
    runtime.block_on(manager->load_pipes());
    auto server = gb::test::start_engine_server(runtime, dir, *db, [&](gb::engine::server::EngineServer& record) {
      record.pipe_manager = manager;
    });
    if (!server) die(server.error().message);
    gb::test::LoopbackHttpConnection connection(server->http->port());
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2((dir / "db.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
    std::size_t answer_bytes = 0;
    std::size_t baseline_bytes = 0;
    // Local time as clients get it by default, UTC (past the layer that rewrites the times) and
    // the baseline, taken in turns so that none gains from running after the others (a warmed
    // allocator, a quieter moment of the machine).
    std::vector<double> http_ms, utc_ms, sql_ms;
    for (int i = 0; i < runs + 3; ++i) {
      for (const bool utc : {false, true}) {
        const auto start = Clock::now();
        auto reply = connection.get(utc ? "/pipes?include_executions=true&timezone=utc" : "/pipes?include_executions=true");
        const double took = ms_since(start);
        if (reply.status != 200) die("status " + std::to_string(reply.status));
        if (!utc) answer_bytes = reply.body.size();
        if (i >= 3) (utc ? utc_ms : http_ms).push_back(took);
      }
      const auto start = Clock::now();
      baseline_bytes = baseline(raw);
      if (i >= 3) sql_ms.push_back(ms_since(start));
    }
    sqlite3_close(raw);

    const auto h = gb::bench::percentiles(http_ms);
    const auto s = gb::bench::percentiles(sql_ms);
    const auto u = gb::bench::percentiles(utc_ms);
    std::printf("pipes list: %d pipes x %d rows (10 KB stdout each), %d runs\n", kPipes, kRowsPerPipe, runs);
    std::printf("  GET /pipes?include_executions=true  p50 %.2f ms  p95 %.2f ms  (%zu bytes)\n", h.p50, h.p95,
                answer_bytes);
    std::printf("  the same with timezone=utc          p50 %.2f ms  p95 %.2f ms  (ratio p95 %.2fx)\n", u.p50, u.p95,
                u.p95 / s.p95);
    std::printf("  bare SQL + JSON (sqlite3 C API)     p50 %.2f ms  p95 %.2f ms  (%zu bytes)\n", s.p50, s.p95,
                baseline_bytes);
    std::printf("  ratio p50 %.2fx  p95 %.2fx  (goal: p95 within 2x)\n", h.p50 / s.p50, h.p95 / s.p95);
    std::printf("  peak RSS %ld MiB\n", peak_rss_mib());
    std::fflush(stdout);  // before the idle minutes
    server->http.reset();
    manager.reset();

    // The scheduler while nothing is due: every pipe ran just now (its stored last run), so
    // neither the intervals nor the cron expressions fire. CPU of this process over the idle
    // period with the 100 pipes, against a scheduler over an empty pipes folder.
    auto stamped = runtime.block_on((*db)->write_pool->run([](gb::db::Connection& c) {
      return c.execute(
          "INSERT OR REPLACE INTO pipe_scheduler_state (pipe_name, last_run_at, consecutive_failures) "
          "SELECT DISTINCT pipe_name, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), 0 FROM pipe_executions");
    }));
    if (!stamped) die(stamped.error().message);
    auto idle_cpu_ms = [&](const fs::path& folder) {
      gb::core::pipes::PipeManagerOptions idle;
      idle.pipes_dir = folder;
      idle.store = gb::core::pipes::make_database_execution_store(*db);
      auto scheduled = gb::core::pipes::PipeManager::create(std::move(idle));
      runtime.block_on(scheduled->load_pipes());
      const std::clock_t start = std::clock();
      scheduled->start_scheduler(runtime);
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      scheduled->stop_scheduler();
      return 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    };
    fs::create_directories(dir / "no-pipes");
    const double with_pipes = idle_cpu_ms(pipes_dir);
    const double without = idle_cpu_ms(dir / "no-pipes");
    std::printf("scheduler idle %d s: %.1f ms CPU with %d enabled pipes, %.1f ms with none: %.4f %% of one core more "
                "(goal under 0.2 %%)\n",
                idle_seconds, with_pipes, kPipes, without, 100.0 * (with_pipes - without) / (idle_seconds * 1000.0));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
