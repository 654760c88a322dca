#include "glimmerbox/core/pipes/execution_store.h"

#include "glimmerbox/db/database_manager.h"

namespace glimmerbox::core::pipes {
namespace {

// Every call awaits the database function in a named local first (see task.h on g++ 12).
class DatabaseExecutionStore final : public PipeExecutionStore {
 public:
  explicit DatabaseExecutionStore(std::shared_ptr<db::DatabaseManager> db) : db_(std::move(db)) {}

  base::Task<base::Result<std::int64_t>> create_execution(std::string pipe_name, std::string trigger_type,
                                                          std::string model,
                                                          std::optional<std::string> provider) override {
    auto call = db::create_execution(*db_, std::move(pipe_name), std::move(trigger_type), std::move(model),
                                     std::move(provider));
    co_return co_await std::move(call);
  }
  base::Task<base::Result<void>> mark_running(std::int64_t id, std::optional<std::uint32_t> pid) override {
    auto call = db::mark_running(*db_, id, pid);
    co_return co_await std::move(call);
  }
  base::Task<base::Result<void>> finish_execution(std::int64_t id, std::string status, std::string stdout_text,
                                                  std::string stderr_text, std::optional<std::int32_t> exit_code,
                                                  std::optional<std::string> error_type,
                                                  std::optional<std::string> error_message) override {
    auto call = db::finish_execution(*db_, id, std::move(status), std::move(stdout_text), std::move(stderr_text),
                                     exit_code, std::move(error_type), std::move(error_message));
    co_return co_await std::move(call);
  }
  base::Task<base::Result<std::vector<PipeExecution>>> get_executions(std::string pipe_name,
                                                                      std::int32_t limit) override {
    auto call = db::get_executions(*db_, std::move(pipe_name), limit);
    co_return co_await std::move(call);
  }
  base::Task<base::Result<std::uint32_t>> mark_interrupted() override {
    auto call = db::mark_interrupted(*db_);
    co_return co_await std::move(call);
  }
  base::Task<base::Result<std::optional<PipeSchedulerState>>> get_scheduler_state(std::string pipe_name) override {
    auto call = db::get_scheduler_state(*db_, std::move(pipe_name));
    co_return co_await std::move(call);
  }
  base::Task<base::Result<void>> record_scheduler_result(std::string pipe_name, bool success) override {
    auto call = db::record_scheduler_result(*db_, std::move(pipe_name), success);
    co_return co_await std::move(call);
  }
  base::Task<base::Result<std::uint32_t>> cleanup_executions(std::int32_t keep) override {
    auto call = db::cleanup_executions(*db_, keep);
    co_return co_await std::move(call);
  }
  base::Task<base::Result<std::map<std::string, PipeSchedulerState>>> list_scheduler_states() override {
    auto call = db::list_scheduler_states(*db_);
    co_return co_await std::move(call);
  }
  base::Task<base::Result<std::map<std::string, std::vector<PipeExecution>>>> recent_executions_all(
      std::int32_t per_pipe) override {
    auto call = db::recent_executions_all(*db_, per_pipe);
    co_return co_await std::move(call);
  }

 private:
  std::shared_ptr<db::DatabaseManager> db_;
};

}  // namespace

std::shared_ptr<PipeExecutionStore> make_database_execution_store(std::shared_ptr<db::DatabaseManager> db) {
  return std::make_shared<DatabaseExecutionStore>(std::move(db));
}

}  // namespace glimmerbox::core::pipes
