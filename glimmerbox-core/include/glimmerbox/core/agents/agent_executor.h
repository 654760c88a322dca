#pragma once
// Running a prompt through the coding agent for pipes and the engine. Callers hold executors
// by name in a registry; the one implementation is PiAgent ("pi").
//
// A run prepares the agent's provider configuration and the working folder's files, starts
// the agent in its own process group (stdin /dev/null, both output streams drained at once),
// publishes each attempt's process id, hands every stdout line to the caller as it comes, and
// retries once, after rewriting this run's provider entries, when the agent says something
// was "not found". The run's time limit kills the whole group and is reported as kTimeout;
// kill() ends a run of ours by its process id and never signals a process that is not one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/core/agents/agent_paths.h"
#include "glimmerbox/core/agents/agent_status.h"
#include "glimmerbox/core/agents/run_output.h"

namespace glimmerbox::core::agents {

class InstallStop;

struct AgentOutput {
  std::string stdout_text;  // UTF-8 (invalid bytes replaced); streaming: each line + LF
  std::string stderr_text;  // streaming: with the model's own error appended
  std::optional<std::uint32_t> pid;
  bool success = false;  // exit code 0 (and, streaming, no model error)
  std::optional<std::int32_t> exit_code;  // the agent's own exit code; none when a signal ended it
};

struct AgentRunRequest {
  std::string prompt;  // one command-line argument: at most 131071 bytes
  std::string model;
  std::filesystem::path working_dir;
  std::optional<std::string> provider;  // absent: the cloud provider "glimmerbox"
  std::optional<std::string> provider_base_url;
  std::optional<std::string> api_key;
  bool continue_session = false;
  std::chrono::milliseconds timeout = kPipeRunTimeout;  // for the whole run, retry included
};

// Identifies a running agent process by its pid.
struct ExecutionHandle {
  std::uint32_t pid = 0;
};

// Called with the pid of each attempt as soon as it has started, before any output is read.
using PidCallback = std::function<void(std::uint32_t)>;

class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;
  // The agent with the prompt on its command line; the output once it has exited.
  virtual base::Task<base::Result<AgentOutput>> run(AgentRunRequest request, PidCallback on_pid) = 0;
  // The agent in JSON mode; each stdout line goes to `lines` as it comes (dropped when the
  // receiver is gone). An assistant message with stopReason "error" fails the run.
  virtual base::Task<base::Result<AgentOutput>> run_streaming(AgentRunRequest request, PidCallback on_pid,
                                                              base::Sender<std::string> lines) = 0;
  // Ends the run whose attempt has this pid, with its whole process group, and returns once it
  // is gone; success also when no run of ours has that pid (it has ended).
  virtual base::Result<void> kill(ExecutionHandle handle) = 0;
  virtual bool is_installed() const = 0;
  // The agent's install state with the reason it cannot run; by default from is_installed().
  virtual AgentStatus status() const {
    AgentStatus s;
    s.package = name();
    s.state = is_installed() ? AgentState::kInstalled : AgentState::kNotInstalled;
    return s;
  }
  virtual base::Task<base::Result<void>> ensure_installed() = 0;
  virtual std::string name() const = 0;
  virtual std::optional<std::string> user_token() const = 0;
};

// The coding agent. Thread-safe: runs of different pipes proceed side by side, each with its
// own process; they share the agent's configuration files, which are merged under a lock.
class PiAgent final : public AgentExecutor {
 public:
  PiAgent(AgentPaths paths, std::string cloud_base_url, std::optional<std::string> user_token);
  ~PiAgent() override;

  base::Task<base::Result<AgentOutput>> run(AgentRunRequest request, PidCallback on_pid) override;
  base::Task<base::Result<AgentOutput>> run_streaming(AgentRunRequest request, PidCallback on_pid,
                                                      base::Sender<std::string> lines) override;
  base::Result<void> kill(ExecutionHandle handle) override;
  bool is_installed() const override;
  AgentStatus status() const override { return read_agent_status(paths_); }
  base::Task<base::Result<void>> ensure_installed() override;
  // Ends an install under way (and any later one) at once: for the engine's stop.
  void stop_install();
  std::string name() const override { return "pi"; }
  std::optional<std::string> user_token() const override { return user_token_; }

  // The blocking body of run and run_streaming (`lines` null for run), for callers that are on
  // a thread that may block already.
  base::Result<AgentOutput> run_blocking(const AgentRunRequest& request, const PidCallback& on_pid,
                                         base::Sender<std::string>* lines);

 private:
  struct Attempt;     // one process, in agent_executor.cpp
  struct RunControl;  // kill request and end of one attempt
  base::Result<AgentOutput> attempt(const AgentCommand& command, const AgentRunRequest& request,
                                    const std::string& provider, const std::string& model,
                                    std::chrono::steady_clock::time_point deadline, const PidCallback& on_pid,
                                    base::Sender<std::string>* lines);

  const AgentPaths paths_;
  const std::shared_ptr<InstallStop> install_stop_;  // the agent's installs, stopped together
  const std::string cloud_base_url_;
  const std::optional<std::string> user_token_;
  std::mutex runs_mutex_;
  std::map<std::uint32_t, std::shared_ptr<RunControl>> runs_;  // attempts not yet reaped
};

// The largest single command-line argument the kernel passes (MAX_ARG_STRLEN, NUL included).
inline constexpr std::size_t kMaxArgumentBytes = 131072;

}  // namespace glimmerbox::core::agents
