#include "glimmerbox/db/pipe_executions.h"

#include <utility>

#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "immediate_write.h"

namespace glimmerbox::db {
namespace {

constexpr std::string_view kExecutionColumns =
    "id, pipe_name, status, trigger_type, pid, model, provider, started_at, finished_at, stdout, stderr, exit_code, "
    "error_type, error_message, duration_ms";

template <class T>
base::Result<void> take(const Row& row, std::string_view column, T& out) {
  auto value = row.get<T>(column);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

base::Result<PipeExecution> read_execution(const Row& row) {
  PipeExecution e;
  std::optional<std::int64_t> pid;
  for (auto r : {take(row, "id", e.id), take(row, "pipe_name", e.pipe_name), take(row, "status", e.status),
                 take(row, "trigger_type", e.trigger_type), take(row, "pid", pid), take(row, "model", e.model),
                 take(row, "provider", e.provider), take(row, "started_at", e.started_at),
                 take(row, "finished_at", e.finished_at), take(row, "stdout", e.stdout_text),
                 take(row, "stderr", e.stderr_text), take(row, "exit_code", e.exit_code),
                 take(row, "error_type", e.error_type), take(row, "error_message", e.error_message),
                 take(row, "duration_ms", e.duration_ms)}) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (pid) e.pid = static_cast<std::uint32_t>(*pid);  // narrowed to 32 bits, as process ids are
  return e;
}

std::optional<base::Timestamp> parse_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = base::parse_rfc3339(*text);
  return t ? std::optional<base::Timestamp>(*t) : std::nullopt;
}

base::Result<PipeSchedulerState> read_state(const Row& row) {
  std::optional<std::string> last_run;
  std::optional<std::string> last_success;
  std::optional<std::int32_t> failures;
  for (auto r : {take(row, "last_run_at", last_run), take(row, "last_success_at", last_success),
                 take(row, "consecutive_failures", failures)}) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return PipeSchedulerState{parse_time(last_run), parse_time(last_success), failures.value_or(0)};
}

// One statement in its own immediate transaction; the number of rows it changed.
template <class... Values>
base::Task<base::Result<std::uint64_t>> write_statement(DatabaseManager& db, std::string sql, Values... values) {
  auto task = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<std::uint64_t> {
    auto statement = c.query(sql, values...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->execute();
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<void>> discard_count(base::Task<base::Result<std::uint64_t>> task) {
  auto changed = co_await std::move(task);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return base::Result<void>();
}

base::Task<base::Result<std::uint32_t>> narrowed_count(base::Task<base::Result<std::uint64_t>> task) {
  auto changed = co_await std::move(task);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return static_cast<std::uint32_t>(*changed);
}

}  // namespace

base::Task<base::Result<std::int64_t>> create_execution(DatabaseManager& db, std::string pipe_name,
                                                        std::string trigger_type, std::string model,
                                                        std::optional<std::string> provider) {
  const std::string now = base::format_rfc3339(base::now_utc());
  auto task = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<std::int64_t> {
    auto statement = c.query(
        "INSERT INTO pipe_executions (pipe_name, status, trigger_type, model, provider, started_at) "
        "VALUES (?1, 'queued', ?2, ?3, ?4, ?5) RETURNING id",
        pipe_name, trigger_type, model, provider, now);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->fetch_one([](const Row& row) { return row.get<std::int64_t>("id"); });
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<void>> mark_running(DatabaseManager& db, std::int64_t id, std::optional<std::uint32_t> pid) {
  std::optional<std::int64_t> pid_value;
  if (pid) pid_value = *pid;
  auto task = write_statement(db,
                              "UPDATE pipe_executions SET status = 'running', pid = COALESCE(?1, pid), "
                              "started_at = COALESCE(started_at, ?2) WHERE id = ?3 AND status IN ('queued', 'running')",
                              pid_value, base::format_rfc3339(base::now_utc()), id);
  auto done = discard_count(std::move(task));
  co_return co_await std::move(done);
}

base::Task<base::Result<void>> finish_execution(DatabaseManager& db, std::int64_t id, std::string status,
                                                std::string stdout_text, std::string stderr_text,
                                                std::optional<std::int32_t> exit_code,
                                                std::optional<std::string> error_type,
                                                std::optional<std::string> error_message) {
  std::optional<std::int64_t> code;
  if (exit_code) code = *exit_code;
  auto task = write_statement(
      db,
      "UPDATE pipe_executions SET status = ?1, finished_at = ?2, stdout = ?3, stderr = ?4, exit_code = ?5, "
      "error_type = ?6, error_message = ?7, "
      "duration_ms = CAST((julianday(?2) - julianday(COALESCE(started_at, ?2))) * 86400000 AS INTEGER) "
      "WHERE id = ?8 AND status IN ('queued', 'running')",
      status, base::format_rfc3339(base::now_utc()), stdout_text, stderr_text, code, error_type, error_message, id);
  auto done = discard_count(std::move(task));
  co_return co_await std::move(done);
}

base::Task<base::Result<std::vector<PipeExecution>>> get_executions(DatabaseManager& db, std::string pipe_name,
                                                                    std::int32_t limit) {
  auto task = db.read_pool->run([&](Connection& c) -> base::Result<std::vector<PipeExecution>> {
    auto statement = c.query("SELECT " + std::string(kExecutionColumns) +
                                 " FROM pipe_executions WHERE pipe_name = ?1 ORDER BY id DESC LIMIT ?2",
                             pipe_name, static_cast<std::int64_t>(limit));
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->fetch_all(read_execution);
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<std::uint32_t>> mark_interrupted(DatabaseManager& db) {
  auto task = write_statement(db,
                              "UPDATE pipe_executions SET status = 'failed', finished_at = ?1, "
                              "error_type = 'interrupted', error_message = 'interrupted by system restart' "
                              "WHERE status IN ('running', 'queued')",
                              base::format_rfc3339(base::now_utc()));
  auto count = narrowed_count(std::move(task));
  co_return co_await std::move(count);
}

base::Task<base::Result<std::optional<PipeSchedulerState>>> get_scheduler_state(DatabaseManager& db,
                                                                                 std::string pipe_name) {
  auto task = db.read_pool->run([&](Connection& c) -> base::Result<std::optional<PipeSchedulerState>> {
    auto statement = c.query(
        "SELECT last_run_at, last_success_at, consecutive_failures FROM pipe_scheduler_state WHERE pipe_name = ?1",
        pipe_name);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->fetch_optional(read_state);
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<void>> record_scheduler_result(DatabaseManager& db, std::string pipe_name, bool success) {
  const std::string now = base::format_rfc3339(base::now_utc());
  auto task = success ? write_statement(db,
                                        "INSERT INTO pipe_scheduler_state (pipe_name, last_run_at, last_success_at, "
                                        "consecutive_failures) VALUES (?1, ?2, ?2, 0) ON CONFLICT(pipe_name) DO UPDATE "
                                        "SET last_run_at = ?2, last_success_at = ?2, consecutive_failures = 0",
                                        pipe_name, now)
                      : write_statement(db,
                                        "INSERT INTO pipe_scheduler_state (pipe_name, last_run_at, consecutive_failures) "
                                        "VALUES (?1, ?2, 1) ON CONFLICT(pipe_name) DO UPDATE SET last_run_at = ?2, "
                                        "consecutive_failures = pipe_scheduler_state.consecutive_failures + 1",
                                        pipe_name, now);
  auto done = discard_count(std::move(task));
  co_return co_await std::move(done);
}

base::Task<base::Result<std::uint32_t>> cleanup_executions(DatabaseManager& db, std::int32_t keep) {
  auto task = write_statement(db,
                              "DELETE FROM pipe_executions WHERE id NOT IN (SELECT id FROM (SELECT id, ROW_NUMBER() "
                              "OVER (PARTITION BY pipe_name ORDER BY id DESC) AS rn FROM pipe_executions) "
                              "WHERE rn <= ?1)",
                              static_cast<std::int64_t>(keep));
  auto count = narrowed_count(std::move(task));
  co_return co_await std::move(count);
}

base::Task<base::Result<std::map<std::string, PipeSchedulerState>>> list_scheduler_states(DatabaseManager& db) {
  auto task = db.read_pool->run([](Connection& c) -> base::Result<std::map<std::string, PipeSchedulerState>> {
    auto statement =
        c.query("SELECT pipe_name, last_run_at, last_success_at, consecutive_failures FROM pipe_scheduler_state");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto rows = statement->fetch_all([](const Row& row) -> base::Result<std::pair<std::string, PipeSchedulerState>> {
      auto name = row.get<std::string>("pipe_name");
      if (!name) return std::unexpected(std::move(name.error()));
      auto state = read_state(row);
      if (!state) return std::unexpected(std::move(state.error()));
      return std::pair{std::move(*name), *state};
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::map<std::string, PipeSchedulerState>(std::make_move_iterator(rows->begin()),
                                                     std::make_move_iterator(rows->end()));
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<std::map<std::string, std::vector<PipeExecution>>>> recent_executions_all(DatabaseManager& db,
                                                                                                  std::int32_t per_pipe) {
  auto task = db.read_pool->run([per_pipe](Connection& c) -> base::Result<std::map<std::string, std::vector<PipeExecution>>> {
    auto statement = c.query("SELECT " + std::string(kExecutionColumns) +
                                 " FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY pipe_name ORDER BY id DESC) AS rn "
                                 "FROM pipe_executions) WHERE rn <= ?1 ORDER BY pipe_name, id DESC",
                             static_cast<std::int64_t>(per_pipe));
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto rows = statement->fetch_all(read_execution);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::map<std::string, std::vector<PipeExecution>> out;
    for (PipeExecution& e : *rows) out[e.pipe_name].push_back(std::move(e));
    return out;
  });
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::db
