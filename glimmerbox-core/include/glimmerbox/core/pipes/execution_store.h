#pragma once
// The record of pipe runs as the pipe manager sees it: an interface over the execution rows and
// the scheduler's per-pipe memory, so the manager can run without a database (tests, a locked
// vault) and tests can watch what it records. The engine's implementation forwards to the
// database functions of glimmerbox/db/pipe_executions.h, one statement per call; those keep a
// run's row moving forward only (a finished or cancelled row is never reopened).
//
// Implementations are thread-safe: the scheduler, every run and the endpoints call at once.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/pipe_executions.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::core::pipes {

using db::PipeExecution;
using db::PipeSchedulerState;

class PipeExecutionStore {
 public:
  virtual ~PipeExecutionStore() = default;
  virtual base::Task<base::Result<std::int64_t>> create_execution(std::string pipe_name, std::string trigger_type,
                                                                  std::string model,
                                                                  std::optional<std::string> provider) = 0;
  virtual base::Task<base::Result<void>> mark_running(std::int64_t id, std::optional<std::uint32_t> pid) = 0;
  virtual base::Task<base::Result<void>> finish_execution(std::int64_t id, std::string status, std::string stdout_text,
                                                          std::string stderr_text,
                                                          std::optional<std::int32_t> exit_code,
                                                          std::optional<std::string> error_type,
                                                          std::optional<std::string> error_message) = 0;
  virtual base::Task<base::Result<std::vector<PipeExecution>>> get_executions(std::string pipe_name,
                                                                              std::int32_t limit) = 0;
  virtual base::Task<base::Result<std::uint32_t>> mark_interrupted() = 0;
  virtual base::Task<base::Result<std::optional<PipeSchedulerState>>> get_scheduler_state(std::string pipe_name) = 0;
  virtual base::Task<base::Result<void>> record_scheduler_result(std::string pipe_name, bool success) = 0;
  virtual base::Task<base::Result<std::uint32_t>> cleanup_executions(std::int32_t keep) = 0;
  virtual base::Task<base::Result<std::map<std::string, PipeSchedulerState>>> list_scheduler_states() = 0;
  virtual base::Task<base::Result<std::map<std::string, std::vector<PipeExecution>>>> recent_executions_all(
      std::int32_t per_pipe) = 0;
};

// The store over the engine's database (kept alive by the store).
std::shared_ptr<PipeExecutionStore> make_database_execution_store(std::shared_ptr<db::DatabaseManager> db);

}  // namespace glimmerbox::core::pipes
