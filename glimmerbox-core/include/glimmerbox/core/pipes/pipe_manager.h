#pragma once
// The registry of pipes and everything that runs them: the loaded definitions of the pipes
// folder, their run state, manual and scheduled runs through a coding agent, stop, install,
// enable, configuration and delete.
//
// A run: the pipe is marked running (a second run of a running pipe is refused), its execution
// row is created and marked running, a fresh "gb_pipe_" token is registered with the token sink
// until the run's deadline (every run has one, limits or not), the agent files are written
// with it, and a run
// task streams the agent's output to the output hook, bounded by the run time-out (the agent's
// whole process group is killed when it passes). At the end the row is finished, the scheduler
// state recorded, a run log written (runs in the same second get their own files), the run kept
// in the pipe's history (the newest 50) and the token withdrawn.
//
// Stop kills the run's process group through its agent (never a pid of 0: a run whose process
// has not started yet is killed the moment its pid arrives) and records the row "cancelled";
// the store keeps rows moving forward, so the run's own late finish does not undo that. Every
// entry a run puts into the tables carries the run's serial number, so a run that ends after it
// was stopped never removes the entries of a newer run of the same pipe.
//
// Thread safety: every method may be called from any task. The tables sit behind one mutex held
// only for short copies and updates, never across an await; operations that change files of the
// pipes folder take turns on an asynchronous lock. Downloads happen before that lock is taken.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/agents/agent_status.h"
#include "glimmerbox/core/agents/run_output.h"
#include "glimmerbox/core/pipes/execution_store.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/core/pipes/pipe_folders.h"
#include "glimmerbox/core/pipes/presets.h"
#include "glimmerbox/core/pipes/run_log.h"
#include "glimmerbox/core/pipes/sync_manifest.h"

namespace glimmerbox::base {
class Runtime;
}
namespace glimmerbox::core::agents {
class AgentExecutor;
}

namespace glimmerbox::core::pipes {

// Every output line of a run: (pipe name, execution id or 0, line); the last call of a run
// carries {"type":"pipe_done"}. Called from the run's own task, in order.
using PipeOutputHook = std::function<void(const std::string&, std::int64_t, const std::string&)>;
// Once per finished run: (pipe name, success, seconds, error type: none on success, else
// "crash", "timeout", a classified type or "unknown").
using PipeRunHook = std::function<void(const std::string&, bool, double, const std::optional<std::string>&)>;

// Told once per finished manual run (not a stopped one) with the run's notification text, on
// the run's own task; the application shows it as a desktop notification and must not block.
using PipeNotifyHook = std::function<void(const std::string&)>;

// The error type of the failed row a scheduled pipe gets when it falls due and its agent
// cannot run (not installed, or its install failed); the row's message says why.
inline constexpr std::string_view kAgentUnavailableError = "agent_unavailable";
// The error type of the failed row a run refused for the pipe's own text leaves (its pipe.md
// does not read, or a limit in it does not); the row's message, and the pipe's last_error,
// say why.
inline constexpr std::string_view kInvalidPipeError = "invalid_pipe";

inline constexpr std::size_t kRunLogsKept = 50;
inline constexpr std::int32_t kExecutionsKept = 50;

struct PipeManagerOptions {
  std::filesystem::path pipes_dir;
  // The folder of the application's settings store.bin and chatgpt-oauth.json, which a run's
  // preset is read from (the engine: the default data folder, whatever folder it records
  // into). Empty: the parent of pipes_dir.
  std::filesystem::path settings_dir;
  std::map<std::string, std::shared_ptr<agents::AgentExecutor>> agents;  // by agent name ("pi")
  std::shared_ptr<PipeExecutionStore> store;                             // optional
  std::uint16_t api_port = 3030;
  std::optional<std::string> extra_context;
  PipeOutputHook output_hook;            // optional
  PipeRunHook run_hook;                  // optional
  PipeNotifyHook notify_hook;            // optional
  // The preset breakers the engine start loaded: a run whose first preset is open and cooling
  // down uses the pipe's own model and provider instead. Optional.
  std::shared_ptr<SharedPresetFallback> preset_fallback;
  std::shared_ptr<PipeTokenSink> tokens;  // optional: without it tokens are written but not registered
  std::optional<std::filesystem::path> home;  // where the agent keeps its sessions (~/.pi/agent/sessions)
  std::chrono::milliseconds run_timeout = agents::kPipeRunTimeout;
  std::chrono::milliseconds scheduler_period = std::chrono::seconds(30);
  std::chrono::milliseconds cleanup_period = std::chrono::hours(24);
  // Installs from a URL: https only (loopback addresses may use http), a size cap, and time
  // limits for the connection and the whole download.
  std::size_t max_download_bytes = std::size_t{1} << 20;
  // Installs from a local folder: at most this many bytes and files, and only while the copy
  // leaves at least `min_free_disk_bytes` free on the pipes folder's disk (where recording
  // would pause).
  std::uint64_t max_folder_install_bytes = std::uint64_t{256} << 20;
  std::uint64_t max_folder_install_files = 20000;
  std::uint64_t min_free_disk_bytes = base::kDefaultMinFreeDiskBytes;
  std::chrono::milliseconds download_connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds download_timeout = std::chrono::seconds(30);
  // The wall clock the scheduler reads (tests move it).
  std::function<base::Timestamp()> clock = [] { return base::now_utc(); };
};

// One pipe as the list shows it.
struct PipeStatus {
  PipeConfig config;
  std::optional<base::Timestamp> last_run;  // finish of the newest run in the history
  std::optional<bool> last_success;
  bool is_running = false;
  std::string prompt_body;
  std::string raw_content;
  std::optional<std::string> last_error;  // stderr of the newest run when it failed, or why it was refused
  std::optional<std::string> load_error;  // why its pipe.md cannot be read (LoadedPipe::load_error)
  std::optional<std::int64_t> current_execution_id;
  std::int32_t consecutive_failures = 0;
};

class PipeManager : public std::enable_shared_from_this<PipeManager> {
 public:
  static std::shared_ptr<PipeManager> create(PipeManagerOptions options);
  ~PipeManager();
  PipeManager(const PipeManager&) = delete;
  PipeManager& operator=(const PipeManager&) = delete;

  [[nodiscard]] const std::filesystem::path& pipes_dir() const;
  [[nodiscard]] const std::shared_ptr<PipeExecutionStore>& store() const;
  // The install state of the agent registered under `agent` ("pi"), nothing when none is.
  [[nodiscard]] std::optional<agents::AgentStatus> agent_status(const std::string& agent) const;
  // The port written into every run's prompt, once the server is bound (0 in the options: a
  // test server on a free port).
  void set_api_port(std::uint16_t port);

  // Engine start, in this order: built-ins, load, recovery, scheduler.
  [[nodiscard]] base::Result<void> install_builtin_pipes();
  base::Task<void> load_pipes();
  // Removes the install staging folders an earlier process left (remove_install_staging),
  // marks rows left queued or running by it as interrupted, keeps the newest 50 rows of each
  // pipe.
  base::Task<void> startup_recovery();
  // Spawns the scheduler on `runtime` (replacing, and so ending, an earlier one).
  void start_scheduler(base::Runtime& runtime);
  void stop_scheduler();
  // Engine stop: ends the scheduler, refuses new runs, and stops every run still going (its
  // agent's process group killed, its row recorded "failed" with error type "interrupted" and
  // the message "interrupted by engine stop"), then waits up to `grace` for each run's own end
  // (run log, history, token withdrawn). Left alone, a run would hold the engine's stop until
  // its deadline, five minutes away.
  base::Task<void> shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Rescans the folder (at most every 2 seconds: the list route calls it at every request);
  // a running pipe whose folder went stays. A folder that cannot be listed (EACCES, EMFILE)
  // changes nothing loaded and is the error. The manager's own writes (install, enable,
  // configuration, delete, sync) update the tables themselves, so a reload skipped after one
  // of them misses nothing.
  base::Task<base::Result<void>> reload_pipes();
  // Carries out a merged sync manifest on the pipes folder (apply_pipe_manifest: a pipe that
  // comes in keeps this device's enabled state and limits), in turn with the manager's other
  // writes, then, when an action changed something, scans the folder whatever the last reload
  // was: every pipe written is listed and scheduled by the time it returns. The apply step's
  // errors.
  base::Task<std::vector<std::string>> apply_synced_pipes(PipeSyncManifest merged, std::vector<PipeSyncAction> actions);
  base::Task<std::vector<PipeStatus>> list_pipes();  // by name
  base::Task<base::Result<PipeStatus>> get_pipe(std::string name);
  [[nodiscard]] std::vector<PipeRunLog> run_logs(const std::string& name) const;  // oldest first

  // A local .md file, a local folder or an http(s) URL; the new pipe is installed disabled.
  base::Task<base::Result<std::string>> install_pipe(std::string source);
  // A pipe.md text delivered by the pipe store, installed under `name` (checked), disabled.
  base::Task<base::Result<std::string>> install_pipe_text(std::string name, std::string text);

  // Starts a run now ("manual"), whatever `enabled` and the schedule say. Errors: "pipe '{}'
  // not found", "agent '{}' not available", "agent '{}' cannot run: <why>", "pipe '{}' is
  // already running", and (kInvalidInput) "pipe '{}': <limit error>" for a malformed
  // time_range or days, or "pipe '{}': pipe.md cannot be read: <why>"; these two refusals are
  // recorded as a failed run (kInvalidPipeError) of their own, scheduled or not.
  base::Task<base::Result<void>> run_pipe(std::string name);
  base::Task<base::Result<void>> stop_pipe(std::string name);
  base::Task<base::Result<void>> delete_pipe(std::string name);
  base::Task<base::Result<void>> enable_pipe(std::string name, bool enabled);
  // A JSON object of changes, or {"raw_content": text} replacing the whole file. Every key is
  // written or the whole change is refused (kInvalidInput naming the key, nothing written): a
  // value of the wrong type, a key given in both spellings, a limit (time_range, days) that
  // does not read, and a new `name`. Limits are set like any other member; keys that are not
  // members are kept as the pipe's free settings.
  base::Task<base::Result<void>> update_pipe_config(std::string name, nlohmann::json changes);
  // Deletes the agent's saved sessions of the pipe's folder.
  base::Task<base::Result<void>> clear_history(std::string name);

 private:
  struct Impl;
  explicit PipeManager(PipeManagerOptions options);
  // One scan of the pipes folder into the tables (reload_pipes without its pause).
  base::Task<base::Result<void>> scan_folder();
  std::unique_ptr<Impl> impl_;
  friend struct PipeRunTask;
};

// The text of a finished run's notification: "pipe 'name' finished", or "pipe 'name' failed
// (<error type>)".
[[nodiscard]] std::optional<std::string> run_notification_text(const std::string& pipe, bool success,
                                                               const std::optional<std::string>& error_type);

// Deletes <home>/.pi/agent/sessions/--<working dir with separators as '-'>-- when it exists.
[[nodiscard]] base::Result<void> clear_pi_sessions(const std::optional<std::filesystem::path>& home,
                                                   const std::filesystem::path& working_dir);

// Whether `url` may be downloaded from: https, or http to a loopback host (localhost,
// 127.0.0.0/8, [::1]).
[[nodiscard]] bool is_allowed_download_url(std::string_view url);
[[nodiscard]] bool is_loopback_url(std::string_view url);

}  // namespace glimmerbox::core::pipes
