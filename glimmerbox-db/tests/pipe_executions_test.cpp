#include "glimmerbox/db/pipe_executions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/sqlite3_shell.h"

namespace glimmerbox::db {
namespace {

class PipeExecutionsTest : public test::MigratedDatabaseTest {
 protected:
  template <class T>
  T run(base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::int64_t create(const std::string& pipe, std::optional<std::string> provider = std::nullopt) {
    auto id = run(create_execution(*db_, pipe, "manual", "m", std::move(provider)));
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(-1);
  }
  PipeExecution row(std::int64_t id, const std::string& pipe = "p") {
    auto rows = run(get_executions(*db_, pipe, -1));
    EXPECT_TRUE(rows.has_value());
    for (const PipeExecution& e : *rows) {
      if (e.id == id) return e;
    }
    ADD_FAILURE() << "no row " << id;
    return {};
  }
};

TEST_F(PipeExecutionsTest, RowMovesForwardOnly) {
  const std::int64_t id = create("p");
  PipeExecution e = row(id);
  EXPECT_EQ(e.status, "queued");
  EXPECT_EQ(e.trigger_type, "manual");
  EXPECT_EQ(e.model, "m");
  EXPECT_EQ(e.provider, std::nullopt);
  ASSERT_TRUE(e.started_at.has_value());
  EXPECT_TRUE(base::parse_rfc3339(*e.started_at).has_value());
  EXPECT_TRUE(e.started_at->ends_with("+00:00")) << *e.started_at;
  EXPECT_EQ(e.finished_at, std::nullopt);
  EXPECT_EQ(e.stdout_text, "");

  ASSERT_TRUE(run(mark_running(*db_, id, 4242u)).has_value());
  const std::string started = *row(id).started_at;
  ASSERT_TRUE(run(mark_running(*db_, id, std::nullopt)).has_value());  // keeps pid and start
  e = row(id);
  EXPECT_EQ(e.status, "running");
  EXPECT_EQ(e.pid, 4242u);
  EXPECT_EQ(e.started_at, started);

  // Stopped by the user, then the run's own task reports late: the cancelled record stays.
  ASSERT_TRUE(run(finish_execution(*db_, id, "cancelled", "", "", std::nullopt, "cancelled", std::nullopt)).has_value());
  ASSERT_TRUE(run(finish_execution(*db_, id, "completed", "out", "", 0, std::nullopt, std::nullopt)).has_value());
  ASSERT_TRUE(run(mark_running(*db_, id, 7u)).has_value());
  e = row(id);
  EXPECT_EQ(e.status, "cancelled");
  EXPECT_EQ(e.error_type, "cancelled");
  EXPECT_EQ(e.stdout_text, "");
  EXPECT_EQ(e.pid, 4242u);
  ASSERT_TRUE(e.finished_at.has_value());
  ASSERT_TRUE(e.duration_ms.has_value());
  EXPECT_GE(*e.duration_ms, 0);

  EXPECT_TRUE(run(finish_execution(*db_, 999999, "completed", "", "", 0, std::nullopt, std::nullopt)).has_value());
}

TEST_F(PipeExecutionsTest, DurationFromTheStoredStart) {
  const std::int64_t id = create("p", std::string("openai"));
  exec("UPDATE pipe_executions SET started_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1.5 seconds') WHERE id = " +
       std::to_string(id));
  ASSERT_TRUE(run(finish_execution(*db_, id, "failed", "o", "e", 1, "crash", "boom")).has_value());
  const PipeExecution e = row(id);
  EXPECT_EQ(e.provider, "openai");
  EXPECT_EQ(e.exit_code, 1);
  EXPECT_EQ(e.error_message, "boom");
  ASSERT_TRUE(e.duration_ms.has_value());
  EXPECT_GE(*e.duration_ms, 1450);
  EXPECT_LT(*e.duration_ms, 5000);

  const std::int64_t no_start = create("p");
  exec("UPDATE pipe_executions SET started_at = NULL WHERE id = " + std::to_string(no_start));
  ASSERT_TRUE(run(finish_execution(*db_, no_start, "completed", "", "", 0, std::nullopt, std::nullopt)).has_value());
  EXPECT_EQ(row(no_start).duration_ms, 0);
}

TEST_F(PipeExecutionsTest, InterruptedAtStartup) {
  const std::int64_t queued = create("p");
  const std::int64_t running = create("p");
  const std::int64_t done = create("p");
  ASSERT_TRUE(run(mark_running(*db_, running, 1u)).has_value());
  ASSERT_TRUE(run(finish_execution(*db_, done, "completed", "", "", 0, std::nullopt, std::nullopt)).has_value());
  EXPECT_EQ(run(mark_interrupted(*db_)).value(), 2u);
  EXPECT_EQ(run(mark_interrupted(*db_)).value(), 0u);
  for (std::int64_t id : {queued, running}) {
    const PipeExecution e = row(id);
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.error_type, "interrupted");
    EXPECT_EQ(e.error_message, "interrupted by system restart");
    EXPECT_TRUE(e.finished_at.has_value());
    EXPECT_EQ(e.duration_ms, std::nullopt);
  }
  EXPECT_EQ(row(done).status, "completed");
}

TEST_F(PipeExecutionsTest, HistoryQueriesAndKeepNewest) {
  for (int i = 0; i < 60; ++i) create("a");
  for (int i = 0; i < 10; ++i) create("b");
  EXPECT_TRUE(run(get_executions(*db_, "a", 0)).value().empty());
  EXPECT_EQ(run(get_executions(*db_, "a", -1)).value().size(), 60u);
  const auto newest = run(get_executions(*db_, "a", 3)).value();
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_GT(newest[0].id, newest[1].id);

  const auto recent = run(recent_executions_all(*db_, 3)).value();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent.at("a"), newest);
  EXPECT_EQ(recent.at("b").size(), 3u);

  EXPECT_EQ(run(cleanup_executions(*db_, 50)).value(), 10u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pipe_executions WHERE pipe_name = 'b'"), "10");
  EXPECT_EQ(scalar("SELECT MIN(id) FROM pipe_executions WHERE pipe_name = 'a'"), "11");
  EXPECT_EQ(run(cleanup_executions(*db_, 0)).value(), 60u);
}

// The stock sqlite3 shell, given its own window query, must agree on which rows keep-N keeps.
TEST_F(PipeExecutionsTest, KeepNewestAgreesWithTheSqliteShell) {
  GLIMMERBOX_REQUIRE_TOOL("sqlite3");
  // Interleaved pipes and gaps in the ids, so that "newest" cannot be read off the row order.
  for (int i = 0; i < 40; ++i) create(i % 3 == 0 ? "x" : (i % 3 == 1 ? "y" : "z"));
  exec("DELETE FROM pipe_executions WHERE id % 7 = 0");
  runtime_.block_on(db_->write_pool->run([](Connection& c) { return c.execute("PRAGMA wal_checkpoint(TRUNCATE)"); }));
  const auto expected = test::run_sqlite3_script(
      dir_ / "db.sqlite",
      "SELECT group_concat(id) FROM (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY pipe_name "
      "ORDER BY id DESC) AS n FROM pipe_executions) WHERE n <= 4 ORDER BY id);\n");
  ASSERT_TRUE(expected.status.success()) << expected.err;
  ASSERT_TRUE(run(cleanup_executions(*db_, 4)).has_value());
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM pipe_executions ORDER BY id)") + "\n", expected.out);
}

TEST_F(PipeExecutionsTest, SchedulerState) {
  EXPECT_EQ(run(get_scheduler_state(*db_, "p")).value(), std::nullopt);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(record_scheduler_result(*db_, "p", false)).has_value());
  auto state = run(get_scheduler_state(*db_, "p")).value();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->consecutive_failures, 3);
  EXPECT_TRUE(state->last_run_at.has_value());
  EXPECT_EQ(state->last_success_at, std::nullopt);

  ASSERT_TRUE(run(record_scheduler_result(*db_, "p", true)).has_value());
  state = run(get_scheduler_state(*db_, "p")).value();
  EXPECT_EQ(state->consecutive_failures, 0);
  EXPECT_EQ(state->last_run_at, state->last_success_at);
  ASSERT_TRUE(run(record_scheduler_result(*db_, "p", false)).has_value());
  EXPECT_EQ(run(get_scheduler_state(*db_, "p")).value()->last_success_at, state->last_success_at);

  exec("INSERT INTO pipe_scheduler_state (pipe_name, last_run_at, consecutive_failures) VALUES ('odd', 'last tuesday', NULL)");
  const auto all = run(list_scheduler_states(*db_)).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("odd"), (PipeSchedulerState{std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(all.at("p").consecutive_failures, 1);
}

}  // namespace
}  // namespace glimmerbox::db
