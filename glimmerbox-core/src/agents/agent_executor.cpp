#include "glimmerbox/core/agents/agent_executor.h"

#include <condition_variable>
#include <utility>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/core/agents/agent_status.h"
#include "glimmerbox/core/agents/installer.h"
#include "glimmerbox/core/agents/models_config.h"
#include "glimmerbox/core/agents/workspace.h"
#include "glimmerbox/core/unicode_case.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::core::agents {
namespace fs = std::filesystem;
using base::ErrorCode;
using Clock = std::chrono::steady_clock;

namespace {

// How often a waiting attempt looks at its kill request and its deadline.
constexpr std::chrono::milliseconds kPollStep{50};
// SIGTERM to SIGKILL for the agent's group.
constexpr std::chrono::milliseconds kKillGrace{2000};

// The variable that carries a run's key to the agent, by provider.
std::optional<std::string> key_variable(const std::string& provider, bool has_user_token) {
  if (provider == "openai" || provider == "openai-byok") return "OPENAI_API_KEY";
  if (provider == "custom") return "CUSTOM_API_KEY";
  if (provider == "anthropic" || provider == "anthropic-byok") return "ANTHROPIC_API_KEY";
  if (provider == "openai-chatgpt") return "OPENAI_CHATGPT_TOKEN";
  if (provider == "glimmerbox" && !has_user_token) return "GLIMMERBOX_API_KEY";
  return std::nullopt;
}

// The error text an assistant message reports when it ended in an error, if this line is one.
std::optional<std::string> model_error(const std::string& line) {
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto message = value.find("message");
  if (message == value.end() || !message->is_object()) return std::nullopt;
  const auto role = message->find("role");
  const auto stop = message->find("stopReason");
  const auto text = message->find("errorMessage");
  if (role == message->end() || *role != "assistant" || stop == message->end() || *stop != "error") {
    return std::nullopt;
  }
  if (text == message->end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace

struct PiAgent::RunControl {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool kill_requested = false;
  bool ended = false;
};

PiAgent::PiAgent(AgentPaths paths, std::string cloud_base_url, std::optional<std::string> user_token)
    : paths_(std::move(paths)),
      install_stop_(std::make_shared<InstallStop>()),
      cloud_base_url_(std::move(cloud_base_url)),
      user_token_(std::move(user_token)) {}

PiAgent::~PiAgent() = default;

bool PiAgent::is_installed() const { return agents::is_installed(paths_); }

base::Task<base::Result<void>> PiAgent::ensure_installed() {
  auto task = base::spawn_blocking([this] { return agents::ensure_installed(paths_, install_stop_.get()); });
  co_return co_await std::move(task);
}

void PiAgent::stop_install() { install_stop_->request(); }

base::Task<base::Result<AgentOutput>> PiAgent::run(AgentRunRequest request, PidCallback on_pid) {
  // The job refers to this frame's values, which outlive it: the frame waits for the job.
  auto task = base::spawn_blocking([this, &request, &on_pid] { return run_blocking(request, on_pid, nullptr); });
  co_return co_await std::move(task);
}

base::Task<base::Result<AgentOutput>> PiAgent::run_streaming(AgentRunRequest request, PidCallback on_pid,
                                                             base::Sender<std::string> lines) {
  auto task = base::spawn_blocking([this, &request, &on_pid, &lines] { return run_blocking(request, on_pid, &lines); });
  co_return co_await std::move(task);
}

base::Result<AgentOutput> PiAgent::run_blocking(const AgentRunRequest& request, const PidCallback& on_pid,
                                                base::Sender<std::string>* lines) {
  const auto log = base::logger(kAgentLogTarget);
  const auto deadline = Clock::now() + request.timeout;
  if (request.prompt.size() >= kMaxArgumentBytes) {
    return base::fail(ErrorCode::kInvalidInput,
                      fmt::format("prompt is {} bytes; the agent takes it as one command-line argument, which "
                                  "is limited to {} bytes",
                                  request.prompt.size(), kMaxArgumentBytes - 1));
  }
  const std::string provider = request.provider.value_or("glimmerbox");
  const bool streaming = lines != nullptr;
  // Streaming runs merge the model they will pass; plain runs the model as given.
  const std::string model = resolve_pipe_cloud_model(request.model, provider);
  auto config_dir = paths_.config_dir();
  if (!config_dir) return base::fail(config_dir.error());
  auto merge = [&](const std::string& m) {
    return merge_pi_models_config(*config_dir, user_token_, cloud_base_url_, request.provider, m,
                                  request.provider_base_url);
  };
  if (auto r = merge(streaming ? model : request.model); !r) return base::fail(r.error());
  if (auto r = install_unfiltered_skills(request.working_dir); !r) return base::fail(r.error());
  if (auto r = sync_web_search_extension(request.working_dir, provider); !r) return base::fail(r.error());
  if (auto r = install_pi_extensions(request.working_dir); !r) return base::fail(r.error());
  const auto entry = find_pi_entry(paths_);
  if (!entry) {
    std::string message = read_agent_status(paths_).reason();
    if (message.empty()) message = "The coding agent " + paths_.package.spec() + " is not installed.";
    return base::fail(ErrorCode::kNotFound, std::move(message));
  }
  log->info("pipe {}using provider: {}, model: {}", streaming ? "streaming " : "", provider, model);
  const AgentCommand command = agent_command(paths_, *entry);

  auto first = attempt(command, request, provider, model, deadline, on_pid, lines);
  if (!first || first->success || to_lower_unicode(first->stderr_text).find("not found") == std::string::npos) {
    return first;
  }
  log->warn("pi model not found, retrying with fresh models.json (stderr: {})", base::trim(first->stderr_text, " \t\r\n"));
  // Only this run's entries are written again; what other runs and the user put there stays.
  if (auto r = merge(model); !r) return base::fail(r.error());
  return attempt(command, request, provider, model, deadline, on_pid, lines);
}

base::Result<AgentOutput> PiAgent::attempt(const AgentCommand& command, const AgentRunRequest& request,
                                           const std::string& provider, const std::string& model,
                                           Clock::time_point deadline, const PidCallback& on_pid,
                                           base::Sender<std::string>* lines) {
  const auto log = base::logger(kAgentLogTarget);
  const bool streaming = lines != nullptr;
  base::ProcessOptions options;
  options.program = command.program;
  options.args = command.args;
  if (streaming) options.args.insert(options.args.end(), {"--mode", "json"});
  options.args.push_back(request.continue_session ? "--continue" : "--no-session");
  options.args.insert(options.args.end(), {"--provider", provider, "--model", model, "-p", request.prompt});
  options.working_dir = request.working_dir;
  options.new_process_group = true;
  if (command.bun_dir) options.env_changes.emplace_back("PATH", path_with_front(*command.bun_dir));
  if (user_token_) options.env_changes.emplace_back("GLIMMERBOX_API_KEY", *user_token_);
  if (request.api_key && !request.api_key->empty()) {
    if (auto variable = key_variable(provider, user_token_.has_value())) {
      options.env_changes.emplace_back(*variable, *request.api_key);
    }
  }
  auto spawned = base::spawn_process(options);
  if (!spawned) return base::fail(spawned.error());
  base::Child child = std::move(*spawned);
  const auto pid = static_cast<std::uint32_t>(child.pid());

  auto control = std::make_shared<RunControl>();
  {
    std::lock_guard lock(runs_mutex_);
    runs_[pid] = control;
  }
  // Whatever happens below, the attempt is reaped before it leaves the registry, so kill()
  // never signals a pid that could have been reused.
  auto finish = [&] {
    {
      std::lock_guard lock(runs_mutex_);
      runs_.erase(pid);
    }
    std::lock_guard lock(control->mutex);
    control->ended = true;
    control->ended_cv.notify_all();
  };
  if (on_pid) on_pid(pid);

  AgentOutput output;
  output.pid = pid;
  std::optional<std::string> captured_error;
  std::optional<base::Error> failure;
  bool killed = false;
  const base::Error timed_out(
      ErrorCode::kTimeout,
      fmt::format("pi run timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count()));
  auto kill_requested = [&] {
    std::lock_guard lock(control->mutex);
    return control->kill_requested;
  };
  // Between reads: whether a kill request or the deadline ends the attempt.
  auto must_stop = [&] {
    if (kill_requested()) {
      killed = true;
    } else if (Clock::now() >= deadline) {
      failure = timed_out;
    }
    return killed || failure.has_value();
  };
  // Reads stdout until it ends.
  while (!must_stop()) {
    const auto step = std::min(deadline, Clock::now() + kPollStep);
    if (!streaming) {
      auto chunk = child.read_some(base::ChildStream::kStdout, step);
      if (!chunk) {
        if (chunk.error().code == ErrorCode::kTimeout) continue;
        failure = chunk.error();
        break;
      }
      if (chunk->empty()) break;
      output.stdout_text += *chunk;
      continue;
    }
    auto line = child.read_line(base::ChildStream::kStdout, step);
    if (!line) {
      if (line.error().code == ErrorCode::kTimeout) continue;
      failure = line.error();
      break;
    }
    if (!*line) break;
    std::string text = base::utf8_lossy(**line);
    if (!captured_error) captured_error = model_error(text);
    output.stdout_text += text;
    output.stdout_text += '\n';
    (void)lines->try_send(std::move(text));
  }
  // Then the exit, still watching the kill request and the deadline: a forked grandchild may
  // hold stderr open after the agent itself is gone.
  std::optional<base::ExitStatus> status;
  while (!killed && !failure && !must_stop()) {
    auto waited = child.wait(std::min(deadline, Clock::now() + kPollStep));
    if (waited) {
      status = *waited;
      break;
    }
    if (waited.error().code != ErrorCode::kTimeout) failure = waited.error();
  }
  if (!status) {
    // Killed, timed out or broken: the whole group goes, then the child is reaped.
    auto ended = child.terminate(kKillGrace);
    if (ended) status = *ended;
  }
  if (!streaming) output.stdout_text = base::utf8_lossy(output.stdout_text + child.take_output(base::ChildStream::kStdout));
  output.stderr_text = base::utf8_lossy(child.take_output(base::ChildStream::kStderr));
  finish();
  if (failure) {
    log->warn("pi run (pid {}) ended: {}", pid, failure->message);
    return base::fail(*failure);
  }
  if (killed) log->info("pi run (pid {}) killed on request", pid);
  output.success = status && status->success() && !killed;
  if (status && status->signal == 0) output.exit_code = status->code;
  if (captured_error) {
    output.stderr_text = output.stderr_text.empty() ? *captured_error
                                                    : output.stderr_text + "\nLLM error: " + *captured_error;
    log->warn("pi exited 0 but LLM returned error: {}", *captured_error);
    output.success = false;
  }
  return output;
}

base::Result<void> PiAgent::kill(ExecutionHandle handle) {
  std::shared_ptr<RunControl> control;
  {
    std::lock_guard lock(runs_mutex_);
    auto it = runs_.find(handle.pid);
    if (it == runs_.end()) return {};  // not ours, or already reaped: nothing to signal
    control = it->second;
  }
  std::unique_lock lock(control->mutex);
  control->kill_requested = true;
  // The attempt notices within a poll step, then allows the grace period before SIGKILL.
  if (!control->ended_cv.wait_for(lock, kKillGrace + std::chrono::seconds(5), [&] { return control->ended; })) {
    return base::fail(ErrorCode::kTimeout, fmt::format("pi run (pid {}) did not end after kill", handle.pid));
  }
  return {};
}

}  // namespace glimmerbox::core::agents
