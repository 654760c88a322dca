#pragma once
// The record of pipe runs: one row of `pipe_executions` per run, and the scheduler's memory of
// each pipe in `pipe_scheduler_state`, which outlives restarts.
//
// Each operation is one statement. Writes run in an immediate transaction of their own (so
// they take turns with the write queue's batches instead of meeting a busy database); reads
// run on the read pool. Nothing retries and nothing is logged: database errors come back
// unchanged for the caller to word.
//
// A run's row only moves forward: queued -> running -> a final status. mark_running and
// finish_execution change only a row that is still queued or running, so a run that was
// stopped ("cancelled") or already finished keeps its final record when the run's own task
// reports late.
//
// Times are written as RFC 3339 UTC text with "+00:00" (base::format_rfc3339), one clock
// reading per operation. Every function is a free function over a DatabaseManager that must
// outlive the returned task; all may be called from any task at once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::db {

class DatabaseManager;

// One row of pipe_executions.
struct PipeExecution {
  std::int64_t id = 0;
  std::string pipe_name;
  std::string status;        // queued, running, completed, failed, timed_out, cancelled
  std::string trigger_type;  // "scheduled" or "manual"
  std::optional<std::uint32_t> pid;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> started_at;   // as stored
  std::optional<std::string> finished_at;  // as stored
  std::string stdout_text;                 // NULL reads as ""
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error_type;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> duration_ms;

  friend bool operator==(const PipeExecution&, const PipeExecution&) = default;
};

// A pipe's row of pipe_scheduler_state; times that do not parse read as none.
struct PipeSchedulerState {
  std::optional<base::Timestamp> last_run_at;
  std::optional<base::Timestamp> last_success_at;
  std::int32_t consecutive_failures = 0;

  friend bool operator==(const PipeSchedulerState&, const PipeSchedulerState&) = default;
};

// A new "queued" row started now; its id.
[[nodiscard]] base::Task<base::Result<std::int64_t>> create_execution(DatabaseManager& db, std::string pipe_name,
                                                                      std::string trigger_type, std::string model,
                                                                      std::optional<std::string> provider);

// "running", with the process id when given (else the stored one stays); started_at is set
// only when empty. A row already in a final state is left alone.
[[nodiscard]] base::Task<base::Result<void>> mark_running(DatabaseManager& db, std::int64_t id,
                                                          std::optional<std::uint32_t> pid);

// The run's final record: status, finished_at now, outputs, exit code, error type and message,
// and duration_ms from started_at (0 without one). Only a queued or running row changes; an
// unknown id changes nothing and succeeds.
[[nodiscard]] base::Task<base::Result<void>> finish_execution(DatabaseManager& db, std::int64_t id, std::string status,
                                                              std::string stdout_text, std::string stderr_text,
                                                              std::optional<std::int32_t> exit_code,
                                                              std::optional<std::string> error_type,
                                                              std::optional<std::string> error_message);

// The pipe's rows, newest first, at most `limit` (a negative limit: all).
[[nodiscard]] base::Task<base::Result<std::vector<PipeExecution>>> get_executions(DatabaseManager& db,
                                                                                  std::string pipe_name,
                                                                                  std::int32_t limit);

// Start-up: every queued or running row left by an earlier process becomes "failed",
// "interrupted" / "interrupted by system restart", finished now. Returns how many.
[[nodiscard]] base::Task<base::Result<std::uint32_t>> mark_interrupted(DatabaseManager& db);

[[nodiscard]] base::Task<base::Result<std::optional<PipeSchedulerState>>> get_scheduler_state(DatabaseManager& db,
                                                                                               std::string pipe_name);

// Success: last_run_at and last_success_at now, failures 0. Failure: last_run_at now,
// failures + 1 (1 for a new row), last_success_at kept.
[[nodiscard]] base::Task<base::Result<void>> record_scheduler_result(DatabaseManager& db, std::string pipe_name,
                                                                     bool success);

// Keeps the `keep` newest rows of every pipe and deletes the others; how many it deleted.
[[nodiscard]] base::Task<base::Result<std::uint32_t>> cleanup_executions(DatabaseManager& db, std::int32_t keep);

[[nodiscard]] base::Task<base::Result<std::map<std::string, PipeSchedulerState>>> list_scheduler_states(
    DatabaseManager& db);

// The `per_pipe` newest rows of every pipe that has rows, newest first.
[[nodiscard]] base::Task<base::Result<std::map<std::string, std::vector<PipeExecution>>>> recent_executions_all(
    DatabaseManager& db, std::int32_t per_pipe);

}  // namespace glimmerbox::db
