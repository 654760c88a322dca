// Runs of pipes: preparing a run, the run task, stop and delete, and the scheduler.

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/core/agents/agent_executor.h"
#include "glimmerbox/core/agents/workspace.h"
#include "glimmerbox/core/pipes/presets.h"
#include "glimmerbox/core/pipes/schedule.h"
#include "glimmerbox/core/pipes/sync_manifest.h"
#include "pipes/pipe_manager_impl.h"

namespace glimmerbox::core::pipes {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::Result;

namespace {

std::shared_ptr<spdlog::logger> pipe_run_log() { return base::logger(kPipesLogTarget); }

// Extra life of a run's token past the run's deadline: the run's own end withdraws it first.
constexpr auto kTokenGrace = std::chrono::seconds(30);
constexpr std::size_t kRowStdoutBytes = 50'000;
constexpr std::size_t kRowStderrBytes = 10'000;
constexpr std::size_t kLogStdoutBytes = 10'000;
constexpr std::size_t kLogStderrBytes = 5'000;

// A pid we may signal: one that was reported for a process of ours, never 0 or below (0
// would address our own process group, a negative value another group).
bool signalable(std::uint32_t pid) { return pid > 0 && pid <= static_cast<std::uint32_t>(INT32_MAX); }

// Everything one run needs, prepared before its task starts.
struct RunPlan {
  std::string name;
  std::shared_ptr<RunTicket> ticket;
  std::optional<std::int64_t> execution_id;
  agents::AgentRunRequest request;
  std::optional<std::string> token;
  bool notify = false;  // a run started by hand tells the user how it ended
};

// Kills the run's process group through its agent, on the blocking pool.
base::Task<Result<void>> kill_run(std::shared_ptr<agents::AgentExecutor> agent, std::uint32_t pid) {
  if (!agent || !signalable(pid)) co_return Result<void>{};
  auto killing = base::spawn_blocking([agent, pid] { return agent->kill(agents::ExecutionHandle{pid}); });
  co_return co_await std::move(killing);
}

// Records the row of a stopped run: "cancelled" when a caller stopped it, failed and
// "interrupted" when the engine's stop did. The store changes only rows still queued or
// running, so whichever of the stop and the run's preparation gets here second changes nothing.
base::Task<void> finish_stopped_row(std::shared_ptr<PipeExecutionStore> store, std::int64_t id, bool interrupted) {
  if (!store) co_return;
  std::string status = interrupted ? "failed" : "cancelled";
  std::optional<std::string> error_type = interrupted ? "interrupted" : "cancelled";
  std::optional<std::string> message;
  if (interrupted) message = "interrupted by engine stop";
  auto finishing = store->finish_execution(id, std::move(status), "", "", std::nullopt, std::move(error_type),
                                           std::move(message));
  (void)co_await std::move(finishing);
}

// The failed row of a run that could not start (`error_type` and `reason` say why), and the
// pipe's scheduler state: one more failure in a row.
base::Task<void> record_failed_start(std::shared_ptr<PipeExecutionStore> store, std::string name, std::string trigger,
                                     PipeConfig config, std::string_view error_type, std::string reason) {
  if (!store) co_return;
  auto creating = store->create_execution(name, std::move(trigger), config.model, config.provider);
  if (auto created = co_await std::move(creating)) {
    auto finishing = store->finish_execution(*created, "failed", "", reason, std::nullopt, std::string(error_type),
                                             reason);
    (void)co_await std::move(finishing);
  } else {
    pipe_run_log()->warn("failed to create execution row: {}", created.error().message);
  }
  auto recording = store->record_scheduler_result(name, false);
  (void)co_await std::move(recording);
}

// Whether the first preset's breaker, as the engine loaded it, is open and still cooling down.
bool preset_cooling_down(const std::shared_ptr<SharedPresetFallback>& fallback, const std::string& preset,
                         base::Timestamp now) {
  if (!fallback) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::lock_guard lock(fallback->mutex);
  auto it = fallback->state.presets.find(preset);
  return it != fallback->state.presets.end() && it->second.state == BreakerState::kOpen &&
         static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)) < it->second.cooldown_until;
}

}  // namespace

std::optional<std::string> run_notification_text(const std::string& pipe, bool success,
                                                 const std::optional<std::string>& error_type) {
  if (success) return fmt::format("pipe '{}' finished", pipe);
  return fmt::format("pipe '{}' failed ({})", pipe, error_type.value_or("unknown"));
}

// The run task and its helpers, with access to the manager's state.
struct PipeRunTask {
  static base::Task<Result<void>> start(std::shared_ptr<PipeManager> manager, std::string name,
                                        std::string trigger);
  static base::Task<void> run(std::shared_ptr<PipeManager> manager, RunPlan plan);
  static base::Task<void> forward(std::shared_ptr<PipeManager> manager, std::string name, std::int64_t execution,
                                  base::Receiver<std::string> lines);
  static base::Task<void> scheduler(std::weak_ptr<PipeManager> weak, base::WatchReceiver<bool> stop);
  static base::Task<void> record_refusal(std::shared_ptr<PipeManager> manager, std::string name, std::string trigger,
                                         PipeConfig config, std::string reason);
};

// A run refused for the pipe's own text (a pipe.md that does not read, a limit that does not)
// is kept as a run, where the user looks for one: a failed row with the reason, the pipe's
// last error in the list, one more failure in a row. Without it the pipe would stay switched
// on and silent.
base::Task<void> PipeRunTask::record_refusal(std::shared_ptr<PipeManager> manager, std::string name,
                                             std::string trigger, PipeConfig config, std::string reason) {
  PipeManager::Impl& m = *manager->impl_;
  // The list's last error first: whoever sees the failed row or the count of failures in a row
  // then also reads why.
  {
    PipeRunLog record;
    record.pipe_name = name;
    record.started_at = record.finished_at = base::now_utc();
    record.stderr_text = reason;
    std::lock_guard lock(m.mutex);
    auto& logs = m.run_logs[name];
    logs.push_back(std::move(record));
    while (logs.size() > kRunLogsKept) logs.pop_front();
  }
  auto recording = record_failed_start(m.options.store, name, std::move(trigger), std::move(config), kInvalidPipeError,
                                       std::move(reason));
  co_await std::move(recording);
}

base::Task<Result<void>> PipeRunTask::start(std::shared_ptr<PipeManager> manager, std::string name,
                                             std::string trigger) {
  PipeManager::Impl& m = *manager->impl_;
  const PipeManagerOptions& o = m.options;
  PipeConfig config;
  std::string body;
  std::optional<std::string> load_error;
  {
    std::lock_guard lock(m.mutex);
    auto it = m.pipes.find(name);
    if (it == m.pipes.end()) co_return base::fail(ErrorCode::kNotFound, fmt::format("pipe '{}' not found", name));
    config = it->second.config;
    body = it->second.prompt_body;
    load_error = it->second.load_error;
  }
  config.name = name;
  // The pipe's own text first: a pipe.md that does not read has nothing to run, and a limit
  // that does not read would otherwise be dropped, and the run would see everything.
  if (!load_error) {
    if (auto checked = PipePermissions::check_config(config); !checked) load_error = checked.error().message;
  }
  if (load_error) {
    std::string reason = fmt::format("pipe '{}': {}", name, *load_error);
    auto recording = record_refusal(manager, name, trigger, config, reason);
    co_await std::move(recording);
    co_return base::fail(ErrorCode::kInvalidInput, std::move(reason));
  }
  auto agent = m.agent(config.agent);
  if (!agent) co_return base::fail(ErrorCode::kNotFound, fmt::format("agent '{}' not available", config.agent));
  if (const agents::AgentStatus status = agent->status(); !status.ready()) {
    co_return base::fail(ErrorCode::kUnavailable, fmt::format("agent '{}' cannot run: {}", config.agent, status.reason()));
  }
  auto ticket = std::make_shared<RunTicket>();
  ticket->agent = agent;
  {
    std::lock_guard lock(m.mutex);
    if (m.shutting_down) co_return base::fail(ErrorCode::kUnavailable, "the engine is stopping");
    if (m.running.contains(name)) {
      co_return base::fail(ErrorCode::kBusy, fmt::format("pipe '{}' is already running", name));
    }
    ticket->serial = m.next_serial++;
    m.running[name] = ticket;
  }
  // From here on the run starts whatever else fails.
  RunPlan plan;
  plan.name = name;
  plan.ticket = ticket;
  plan.notify = trigger == "manual";
  std::optional<ResolvedPreset> preset;
  if (!config.preset.empty() && preset_cooling_down(o.preset_fallback, config.preset.front(), o.clock())) {
    // A preset whose breaker is open is not used until its cooldown ends; the run falls back
    // to the pipe's own model and provider, as for a preset that does not resolve.
    pipe_run_log()->info("pipe '{}': preset '{}' is cooling down, using the pipe's own model", name,
                         config.preset.front());
  } else if (!config.preset.empty()) {
    auto resolving = base::spawn_blocking(
        [dir = o.settings_dir.empty() ? o.pipes_dir.parent_path() : o.settings_dir, id = config.preset.front()] {
          return resolve_pipe_preset(dir, id);
        });
    preset = co_await std::move(resolving);
    if (preset) {
      pipe_run_log()->info("pipe '{}' using preset '{}' → model={}, provider={}", name, config.preset.front(), preset->model,
                  preset->provider.value_or(""));
    }
  }
  plan.request.model = preset ? preset->model : config.model;
  plan.request.provider = preset ? preset->provider : config.provider;
  if (preset) {
    plan.request.provider_base_url = preset->url;
    plan.request.api_key = preset->api_key;
  }
  if (o.store) {
    auto creating = o.store->create_execution(name, trigger, plan.request.model, plan.request.provider);
    auto created = co_await std::move(creating);
    if (created) {
      plan.execution_id = *created;
      {
        std::lock_guard lock(m.mutex);
        m.current_executions[name] = {*created, ticket->serial};
      }
      auto marking = o.store->mark_running(*created, std::nullopt);
      (void)co_await std::move(marking);
    } else {
      pipe_run_log()->warn("failed to create execution row: {}", created.error().message);
    }
  }
  auto history = config.config.find("history");
  plan.request.continue_session = history != config.config.end() && history->second.is_boolean() &&
                                  history->second.get<bool>();
  plan.request.working_dir = o.pipes_dir / name;
  plan.request.timeout = o.run_timeout;
  plan.request.prompt = build_run_context_header(config.schedule, body, m.api_port.load(),
                                                 preset ? preset->prompt : std::nullopt, o.extra_context,
                                                 base::now_utc());
  // Every run gets a token of its own, restricted or not: the engine knows a pipe's requests
  // by it and refuses them what no pipe may do (manage pipes, lock the vault, delete data),
  // whatever the pipe's own limits say.
  PipePermissions permissions = PipePermissions::from_config(config);
  plan.token = make_pipe_token();
  permissions.pipe_token = plan.token;
  if (o.tokens) {
    o.tokens->register_token(*plan.token, std::make_shared<const PipePermissions>(permissions),
                             base::deadline_after(o.run_timeout + kTokenGrace));
  }
  if (config.agent == "pi") {
    auto preparing = base::spawn_blocking([dir = plan.request.working_dir, permissions] {
      agents::prepare_pipe_workspace(dir, permissions);
    });
    co_await std::move(preparing);
  }
  base::Runtime* runtime = base::Runtime::current();
  if (!runtime) {
    std::lock_guard lock(m.mutex);
    m.running.erase(name);
    m.current_executions.erase(name);
    co_return base::fail(ErrorCode::kInternal, "pipe runs need the runtime");
  }
  if (ticket->cancelled) {
    // Stopped while it was being prepared, before the stop could know its row: no run task
    // will end the row, so it is ended here, and no agent is started.
    {
      std::lock_guard lock(m.mutex);
      if (auto it = m.current_executions.find(name);
          it != m.current_executions.end() && it->second.second == ticket->serial) {
        m.current_executions.erase(it);
      }
    }
    if (plan.execution_id) {
      auto finishing = finish_stopped_row(o.store, *plan.execution_id, ticket->interrupted);
      co_await std::move(finishing);
    }
    if (plan.token && o.tokens) o.tokens->unregister_token(*plan.token);
    co_return Result<void>{};
  }
  base::TaskHandle task = runtime->spawn(run(manager, std::move(plan)), "pipe run " + name);
  {
    std::lock_guard lock(m.mutex);
    ticket->task = task;
  }
  co_return Result<void>{};
}

base::Task<void> PipeRunTask::forward(std::shared_ptr<PipeManager> manager, std::string name, std::int64_t execution,
                                      base::Receiver<std::string> lines) {
  const PipeOutputHook& hook = manager->impl_->options.output_hook;
  while (true) {
    auto line = co_await lines.recv();
    if (!line) break;
    if (hook) hook(name, execution, *line);
  }
  if (hook) hook(name, execution, R"({"type":"pipe_done"})");
}

base::Task<void> PipeRunTask::run(std::shared_ptr<PipeManager> manager, RunPlan plan) {
  PipeManager::Impl& m = *manager->impl_;
  const PipeManagerOptions& o = m.options;
  const std::string& name = plan.name;
  const std::shared_ptr<RunTicket> ticket = plan.ticket;
  const std::int64_t execution = plan.execution_id.value_or(0);
  const base::Timestamp started_at = base::now_utc();
  const auto started = base::Clock::now();
  auto [lines_tx, lines_rx] = base::make_channel<std::string>(SIZE_MAX);
  base::Runtime* runtime = base::Runtime::current();
  auto forwarder = runtime->spawn(forward(manager, name, execution, std::move(lines_rx)), "pipe output " + name);

  // Runs on the agent's thread before any output is read: it must not wait for the run.
  auto on_pid = [runtime, ticket, store = o.store, id = plan.execution_id](std::uint32_t pid) {
    ticket->pid = pid;
    if (ticket->cancelled) {
      // Stopped before its process existed: end it now, from a task of its own.
      runtime->spawn([](std::shared_ptr<RunTicket> t, std::uint32_t p) -> base::Task<void> {
        auto killing = kill_run(t->agent, p);
        (void)co_await std::move(killing);
      }(ticket, pid), "pipe kill");
      return;
    }
    if (store && id) {
      runtime->spawn([](std::shared_ptr<PipeExecutionStore> s, std::int64_t i, std::uint32_t p) -> base::Task<void> {
        auto marking = s->mark_running(i, p);
        (void)co_await std::move(marking);
      }(store, *id, pid), "pipe mark running");
    }
  };
  auto running = ticket->agent->run_streaming(plan.request, on_pid, std::move(lines_tx));
  Result<agents::AgentOutput> outcome = co_await std::move(running);
  const base::Timestamp finished_at = base::now_utc();
  {
    std::lock_guard lock(m.mutex);
    if (auto it = m.running.find(name); it != m.running.end() && it->second == ticket) m.running.erase(it);
    if (auto it = m.current_executions.find(name);
        it != m.current_executions.end() && it->second.second == ticket->serial) {
      m.current_executions.erase(it);
    }
  }

  PipeRunLog record;
  record.pipe_name = name;
  record.started_at = started_at;
  record.finished_at = finished_at;
  std::string status;
  std::string row_stdout, row_stderr;
  std::optional<std::string> error_type, error_message, run_error;
  // The agent's exit code as it ended; none for a run that timed out, broke or was signalled.
  const std::optional<std::int32_t> exit_code = outcome ? outcome->exit_code : std::nullopt;
  const auto timeout_seconds = std::chrono::duration_cast<std::chrono::seconds>(o.run_timeout).count();
  if (!outcome && outcome.error().code == ErrorCode::kTimeout) {
    pipe_run_log()->warn("pipe '{}' timed out after {}s", name, timeout_seconds);
    status = "timed_out";
    error_type = run_error = "timeout";
    error_message = fmt::format("execution timed out after {}s", timeout_seconds);
    record.stderr_text = *error_message;
  } else if (!outcome) {
    pipe_run_log()->error("pipe '{}' error: {}", name, outcome.error().message);
    status = "failed";
    error_type = run_error = "crash";
    error_message = outcome.error().message;
    row_stderr = record.stderr_text = outcome.error().message;
  } else {
    const std::string cleaned = agents::strip_streaming_deltas(outcome->stdout_text);
    record.success = outcome->success;
    status = outcome->success ? "completed" : "failed";
    if (!outcome->success) {
      if (auto kind = agents::classify_run_error(outcome->stderr_text, cleaned)) {
        error_type = kind->kind;
        error_message = kind->message;
      }
      run_error = error_type.value_or("unknown");
      pipe_run_log()->warn("pipe '{}' failed: {}", name, outcome->stderr_text);
    } else {
      pipe_run_log()->info("pipe '{}' completed successfully", name);
    }
    row_stdout = agents::truncate_with_marker(cleaned, kRowStdoutBytes);
    row_stderr = agents::truncate_with_marker(outcome->stderr_text, kRowStderrBytes);
    record.stdout_text = agents::truncate_with_marker(cleaned, kLogStdoutBytes);
    record.stderr_text = agents::truncate_with_marker(outcome->stderr_text, kLogStderrBytes);
  }
  if (ticket->cancelled) {
    // Stopped: the stop records the row; this run's ending is the kill's doing.
    record.success = false;
    run_error = ticket->interrupted ? "interrupted" : "cancelled";
  }
  if (o.store) {
    if (plan.execution_id && !ticket->cancelled) {
      auto finishing = o.store->finish_execution(*plan.execution_id, status, row_stdout, row_stderr, exit_code,
                                                 error_type, error_message);
      (void)co_await std::move(finishing);
    }
    auto recording = o.store->record_scheduler_result(name, record.success);
    (void)co_await std::move(recording);
  }
  auto writing = base::spawn_blocking([dir = o.pipes_dir, record] { return write_run_log(dir, record); });
  if (auto written = co_await std::move(writing); !written) {
    pipe_run_log()->debug("run log of '{}' not written: {}", name, written.error().message);
  }
  if (run_error == "context_overflow") {
    auto clearing = base::spawn_blocking([home = o.home, dir = plan.request.working_dir] {
      return clear_pi_sessions(home, dir);
    });
    if (auto cleared = co_await std::move(clearing); cleared) {
      pipe_run_log()->info("cleared Pi session for '{}' after context overflow — next run starts fresh", name);
    } else {
      pipe_run_log()->warn("failed to clear Pi session after context overflow for '{}': {}", name, cleared.error().message);
    }
  }
  const double seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - started).count()) /
      1000.0;
  {
    std::lock_guard lock(m.mutex);
    auto& logs = m.run_logs[name];
    logs.push_back(record);
    while (logs.size() > kRunLogsKept) logs.pop_front();
  }
  if (o.run_hook) o.run_hook(name, record.success, seconds, run_error);
  if (o.notify_hook && plan.notify && !ticket->cancelled) {
    if (auto text = run_notification_text(name, record.success, run_error)) o.notify_hook(*text);
  }
  if (plan.token && o.tokens) o.tokens->unregister_token(*plan.token);
  co_await forwarder.join();
}

base::Task<Result<void>> PipeManager::run_pipe(std::string name) {
  auto starting = PipeRunTask::start(shared_from_this(), std::move(name), "manual");
  co_return co_await std::move(starting);
}

base::Task<Result<void>> PipeManager::stop_pipe(std::string name) {
  std::shared_ptr<RunTicket> ticket;
  std::optional<std::int64_t> execution;
  {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->running.find(name); it != impl_->running.end()) {
      ticket = it->second;
      impl_->running.erase(it);
    }
    if (auto it = impl_->current_executions.find(name); it != impl_->current_executions.end()) {
      execution = it->second.first;
      impl_->current_executions.erase(it);
    }
  }
  if (!ticket) co_return Result<void>{};
  ticket->cancelled = true;
  // A pid of 0 means the process has not started: the pid callback sees `cancelled` and kills
  // it as soon as it exists.
  auto killing = kill_run(ticket->agent, ticket->pid.load());
  if (auto killed = co_await std::move(killing); !killed) co_return killed;
  if (execution) {
    auto finishing = finish_stopped_row(impl_->options.store, *execution, false);
    co_await std::move(finishing);
  }
  pipe_run_log()->info("stopped pipe '{}'", name);
  co_return Result<void>{};
}

base::Task<void> PipeManager::shutdown(std::chrono::milliseconds grace) {
  stop_scheduler();
  struct Stopping {
    std::string name;
    std::shared_ptr<RunTicket> ticket;
    std::optional<std::int64_t> execution;
  };
  std::vector<Stopping> runs;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->shutting_down = true;
    for (auto& [name, ticket] : impl_->running) {
      Stopping run{name, ticket, std::nullopt};
      if (auto it = impl_->current_executions.find(name);
          it != impl_->current_executions.end() && it->second.second == ticket->serial) {
        run.execution = it->second.first;
      }
      // Both flags before the kill: the run's end then leaves the row to us.
      ticket->interrupted = true;
      ticket->cancelled = true;
      runs.push_back(std::move(run));
    }
    impl_->running.clear();
    impl_->current_executions.clear();
  }
  for (const Stopping& run : runs) {
    auto killing = kill_run(run.ticket->agent, run.ticket->pid.load());
    if (auto killed = co_await std::move(killing); !killed) {
      pipe_run_log()->warn("pipe '{}' not stopped at engine stop: {}", run.name, killed.error().message);
    }
    if (run.execution) {
      auto finishing = finish_stopped_row(impl_->options.store, *run.execution, true);
      co_await std::move(finishing);
    }
    pipe_run_log()->info("pipe '{}' interrupted by engine stop", run.name);
  }
  const base::Deadline until = base::deadline_after(grace);
  for (const Stopping& run : runs) {
    base::TaskHandle task;
    {
      std::lock_guard lock(impl_->mutex);
      task = run.ticket->task;
    }
    if (!task.valid()) continue;
    const auto left = std::max(base::Clock::duration::zero(), until - base::Clock::now());
    auto joining = base::with_timeout(left, task.join());
    if (auto joined = co_await std::move(joining); !joined) {
      pipe_run_log()->warn("pipe '{}' still ending after the engine stop's grace", run.name);
    }
  }
}

base::Task<Result<void>> PipeManager::delete_pipe(std::string name) {
  if (!is_valid_pipe_name(name)) co_return base::fail(ErrorCode::kNotFound, fmt::format("pipe '{}' not found", name));
  const fs::path folder = impl_->options.pipes_dir / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    co_return base::fail(ErrorCode::kNotFound, fmt::format("pipe '{}' not found", name));
  }
  auto stopping = stop_pipe(name);
  (void)co_await std::move(stopping);
  auto permit = co_await impl_->files.acquire();
  auto removing = base::spawn_blocking([folder]() -> Result<void> {
    std::error_code remove_ec;
    fs::remove_all(folder, remove_ec);
    if (remove_ec) return base::fail(ErrorCode::kIo, remove_ec.message());
    return {};
  });
  if (auto removed = co_await std::move(removing); !removed) co_return removed;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->pipes.erase(name);
    impl_->run_logs.erase(name);
  }
  // Without a tombstone the next sync would bring the pipe back from the cloud's copy.
  auto marking = base::spawn_blocking([dir = impl_->options.pipes_dir, name, now = impl_->options.clock()] {
    return record_pipe_tombstone(dir, name, now);
  });
  if (auto marked = co_await std::move(marking); !marked) {
    pipe_run_log()->warn("pipe '{}' deleted, but its sync tombstone was not written: {}", name, marked.error().message);
  }
  pipe_run_log()->info("deleted pipe '{}'", name);
  co_return Result<void>{};
}

base::Task<void> PipeManager::startup_recovery() {
  // No install runs yet: whatever staging folder is there was left by an earlier process.
  auto clearing = base::spawn_blocking([dir = impl_->options.pipes_dir] { return remove_install_staging(dir); });
  (void)co_await std::move(clearing);
  const auto& store = impl_->options.store;
  if (!store) co_return;
  auto marking = store->mark_interrupted();
  if (auto marked = co_await std::move(marking); !marked) {
    pipe_run_log()->warn("startup recovery failed: {}", marked.error().message);
  } else if (*marked > 0) {
    pipe_run_log()->info("startup recovery: marked {} orphaned executions as failed", *marked);
  }
  auto cleaning = store->cleanup_executions(kExecutionsKept);
  if (auto cleaned = co_await std::move(cleaning); !cleaned) {
    pipe_run_log()->warn("pipe cleanup failed: {}", cleaned.error().message);
  } else if (*cleaned > 0) {
    pipe_run_log()->info("pipe cleanup: deleted {} old executions", *cleaned);
  }
}

void PipeManager::start_scheduler(base::Runtime& runtime) {
  impl_->scheduler_stop.reset();  // ends an earlier scheduler
  impl_->scheduler_stop.emplace(false);
  runtime.spawn(PipeRunTask::scheduler(weak_from_this(), impl_->scheduler_stop->subscribe()), "pipe scheduler");
}

void PipeManager::stop_scheduler() { impl_->scheduler_stop.reset(); }

base::Task<void> PipeRunTask::scheduler(std::weak_ptr<PipeManager> weak, base::WatchReceiver<bool> stop) {
  pipe_run_log()->info("pipe scheduler started");
  std::map<std::string, base::Timestamp> last_runs;
  std::map<std::string, base::Timestamp> missed_runs;  // when a due pipe last found no agent
  std::set<std::string> unavailable_warned;
  std::set<std::string> refusal_warned;  // pipes whose text refused a run, warned once
  auto last_cleanup = base::Clock::now();
  std::chrono::milliseconds period{};
  if (auto manager = weak.lock()) {
    period = manager->impl_->options.scheduler_period;
    if (const auto& store = manager->impl_->options.store) {
      std::vector<std::string> names;
      {
        std::lock_guard lock(manager->impl_->mutex);
        for (const auto& [name, pipe] : manager->impl_->pipes) names.push_back(name);
      }
      for (const std::string& name : names) {
        auto asking = store->get_scheduler_state(name);
        auto state = co_await std::move(asking);
        if (state && *state && (*state)->last_run_at) last_runs[name] = *(*state)->last_run_at;
      }
    }
  }
  while (true) {
    if (stop.borrow()) break;
    {
      auto manager = weak.lock();
      if (!manager) break;
      PipeManager::Impl& m = *manager->impl_;
      std::vector<std::pair<std::string, PipeConfig>> pipes;
      {
        std::lock_guard lock(m.mutex);
        for (const auto& [name, pipe] : m.pipes) pipes.emplace_back(name, pipe.config);
      }
      std::map<std::string, agents::AgentStatus> statuses;  // read once a pass per agent
      for (const auto& [name, config] : pipes) {
        if (!config.enabled) continue;
        const base::Timestamp now = m.options.clock();
        auto last = last_runs.find(name);
        if (!is_due(parse_schedule(config.schedule),
                    last == last_runs.end() ? std::nullopt : std::optional<base::Timestamp>(last->second), now)) {
          continue;
        }
        {
          std::lock_guard lock(m.mutex);
          if (m.running.contains(name)) continue;
        }
        // A limit that does not read refuses the run whatever the agent's state: start records
        // that refusal before it looks at the agent.
        const bool readable = PipePermissions::check_config(config).has_value();
        if (readable) {
          auto agent = m.agent(config.agent);
          if (!agent) {
            pipe_run_log()->warn("pipe '{}': agent '{}' not registered", name, config.agent);
            continue;
          }
          auto known = statuses.find(config.agent);
          if (known == statuses.end()) known = statuses.emplace(config.agent, agent->status()).first;
          const agents::AgentStatus& status = known->second;
          if (status.state == agents::AgentState::kInstalling) {
            pipe_run_log()->debug("pipe '{}': agent '{}' not available yet", name, config.agent);
            continue;
          }
          if (!status.ready()) {
            // The pipe fell due and cannot run: its failed row says why, once for each time it
            // falls due, while its last run stays so that it runs at the first pass once the
            // agent is there. The warning is written once per pipe, not every pass.
            auto missed = missed_runs.find(name);
            if (missed != missed_runs.end() && !is_due(parse_schedule(config.schedule), missed->second, now)) continue;
            missed_runs[name] = now;
            if (unavailable_warned.insert(name).second) {
              pipe_run_log()->warn("pipe '{}' not run: {}", name, status.reason());
            } else {
              pipe_run_log()->debug("pipe '{}' not run: {}", name, status.reason());
            }
            auto recording =
                record_failed_start(m.options.store, name, "scheduled", config, kAgentUnavailableError, status.reason());
            co_await std::move(recording);
            continue;
          }
          unavailable_warned.erase(name);
          missed_runs.erase(name);
          pipe_run_log()->info("scheduler: running pipe '{}'", name);
        }
        last_runs[name] = now;
        auto starting = start(manager, name, "scheduled");
        if (auto started = co_await std::move(starting); started) {
          refusal_warned.erase(name);
        } else if (started.error().code == ErrorCode::kInvalidInput) {
          // Its failed row says why each time it falls due; the log says it once.
          if (refusal_warned.insert(name).second) {
            pipe_run_log()->warn("scheduler: pipe '{}' not started: {}", name, started.error().message);
          } else {
            pipe_run_log()->debug("scheduler: pipe '{}' not started: {}", name, started.error().message);
          }
        } else if (started.error().code != ErrorCode::kBusy) {
          pipe_run_log()->warn("scheduler: pipe '{}' not started: {}", name, started.error().message);
        }
      }
      if (base::Clock::now() - last_cleanup >= m.options.cleanup_period) {
        last_cleanup = base::Clock::now();
        if (m.options.store) {
          auto cleaning = m.options.store->cleanup_executions(kExecutionsKept);
          if (auto cleaned = co_await std::move(cleaning); !cleaned) {
            pipe_run_log()->warn("scheduler cleanup failed: {}", cleaned.error().message);
          } else if (*cleaned > 0) {
            pipe_run_log()->info("scheduler cleanup: deleted {} old executions", *cleaned);
          }
        }
      }
    }
    // Sleeps the period, or less when the stop value changes or its sender goes.
    auto sleeping = base::sleep_for(period);
    auto changing = stop.changed();
    auto racing = base::first_of(std::move(sleeping), std::move(changing));
    auto first = co_await std::move(racing);
    if (first && first->index() == 1 && !std::get<1>(*first)) break;  // sender gone
  }
  pipe_run_log()->info("pipe scheduler shutting down");
}

}  // namespace glimmerbox::core::pipes
