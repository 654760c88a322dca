#pragma once
// The recording engine as the desktop application hosts it: starting it (spawn_glimmerbox),
// stopping it (stop_glimmerbox), freeing its port from leftovers of our own, and the folder its
// data lives in (get_data_dir).
//
// One engine at a time. The running engine sits in one slot guarded by an asynchronous lock;
// whoever takes it out of the slot stops it, and a start that finds an engine which no longer
// answers stops that engine before it starts the next, so no engine is ever left running
// unowned. A start is refused with an error (not a silent success) while the restart
// cool-down runs, and when an engine started by someone else never became healthy.
//
// The engine itself comes from an EngineStarter: the application's real one
// (embedded_engine.h) runs it on a thread and runtime of its own; tests pass a fake.
//
// The last start or stop asked for wins, whatever the order in which they finish: a start that
// finds a later stop gives up (stopping the engine it made, answering kStoppedWhileStarting),
// and a stop waits for the starts under way before it empties the slot, or leaves the engine
// to a start asked for after it.
//
// Thread-safety: start() and stop() may run concurrently from any tasks of a runtime.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {
class Runtime;
}

namespace glimmerbox::app {

class CommandDispatcher;

// A running engine. stop() returns once it has shut down and its port is closed.
class RunningEngine {
 public:
  virtual ~RunningEngine() = default;
  [[nodiscard]] virtual std::uint16_t port() const = 0;
  virtual base::Task<void> stop() = 0;
};

struct EngineStartRequest {
  SettingsStore settings;
  std::filesystem::path data_dir;  // the recording data folder (custom or default)
  // The started engine calls this (on a thread of its own; it must not wait) when it needs to
  // be started again on its data: after a vault unlock the database its lock closed is back
  // only for an engine that opens it anew. Empty: nobody restarts it.
  std::function<void()> restart;
};

// What a start answers when a stop was asked for after it and before its engine was serving:
// the stop wins, and the engine that start made is stopped.
inline constexpr std::string_view kStoppedWhileStarting = "recording was stopped while it was starting";

// Starts an engine; the error is the engine's own start error, passed to the page unchanged.
using EngineStarter =
    std::function<base::Task<std::expected<std::unique_ptr<RunningEngine>, std::string>>(EngineStartRequest)>;

struct EngineHostOptions {
  EngineStarter starter;
  // Where settings come from (the store's settings, else the defaults).
  std::function<SettingsStore()> settings = [] { return get_settings_or_default(); };
  std::chrono::seconds restart_cooldown{30};
  int in_flight_probes = 30;                         // while another start runs
  std::chrono::milliseconds in_flight_pause{500};
  std::chrono::milliseconds in_flight_probe_timeout{1000};
  std::chrono::milliseconds probe_timeout{2000};    // of an engine already in the slot
  std::chrono::milliseconds healthy_within{15000};  // a started engine must answer by then
  int port_bind_attempts = 40;
  std::chrono::milliseconds port_bind_pause{250};
  std::chrono::milliseconds after_kill_pause{3000};
  std::chrono::milliseconds after_stop_pause{1000};
  std::filesystem::path proc_root = "/proc";
  std::function<std::uint64_t()> unix_now;  // unset: the system clock
  // Called (on a runtime thread) whenever a start ends with a server answering on the
  // configured `port`, whether this start made it or found it running: the pages follow it.
  std::function<void(std::uint16_t port)> serving;
  // Where a restart the running engine asks for runs (EngineStartRequest::restart); null: such
  // requests are logged and not honoured.
  base::Runtime* runtime = nullptr;
};

class EngineHost : public std::enable_shared_from_this<EngineHost> {
 public:
  explicit EngineHost(EngineHostOptions options);
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // The body of spawn_glimmerbox: success when an engine runs and answers its health check.
  base::Task<std::expected<void, std::string>> start();
  // The start made by the application's own start-up: no cool-down and no waiting for another
  // start; marks a start in progress until it ends. A server already answering /health on the
  // configured port (any status) is left to serve: nothing is started and the start stays
  // marked in progress; one that answers but not as an engine is logged with its holder.
  base::Task<std::expected<void, std::string>> start_at_startup();
  // The body of stop_glimmerbox: waits for the starts under way (each gives up at its next
  // step, or stops the engine it made), stops the engine in the slot, if any, then pauses
  // (after_stop_pause) so that a start right after finds the port free; the exit skips the
  // pause. True when no engine of this host runs on return; false when a start asked for after
  // this stop took its place (the engine then runs). Never fails.
  base::Task<bool> stop(bool pause_after = true);
  // What an engine's restart request runs: the engine in the slot is stopped and one is started
  // on the same settings, without the cool-down of start() (this is no user's restart spam).
  // Refused while the application exits.
  base::Task<std::expected<void, std::string>> restart();
  // The application is exiting: from now on no start puts an engine in the slot or announces
  // one (`serving`), and a start still under way stops the engine it made, so none outlives the
  // exit's last stop() unowned. Call it before that stop.
  void close() { closed_.store(true); }

  // Seconds of the restart cool-down still to run (start() refuses until then); 0 when none.
  [[nodiscard]] std::uint64_t cooldown_remaining() const;
  // Unix seconds of the last successful start through start(); 0 when there was none.
  [[nodiscard]] std::uint64_t last_start_secs() const { return last_start_secs_.load(); }
  [[nodiscard]] bool start_in_progress() const { return start_in_progress_.load(); }
  // Whether the latest start or stop asked for was a stop: no engine of this host runs, or one
  // is being stopped.
  [[nodiscard]] bool stop_asked_last() const { return (latest_request_.load() & 1) != 0; }
  // Marks a start as being made by the caller (the start-up path sets it before its engine
  // thread runs and clears it when that start fails).
  void set_start_in_progress(bool on) { start_in_progress_.store(on); }
  // The port of the engine in the slot, if any (does not wait for the slot's lock).
  [[nodiscard]] std::optional<std::uint16_t> running_port() const;

 private:
  struct Slot;
  struct ForeignServer {
    int status = 0;
    bool engine = false;  // its answer reads as an engine's health
  };
  // Any HTTP answer to GET /health within a second.
  static base::Task<std::optional<ForeignServer>> probe_any_answer(std::uint16_t port);
  // Starts an engine for the request `serial` (see note_request), giving up once a stop was
  // asked for after it.
  base::Task<std::expected<void, std::string>> start_owned(std::uint16_t port, std::uint64_t serial);
  // Stops the engine in the slot once the starts under way have ended; with a `serial`, not
  // when a start was asked for after it (false then).
  base::Task<bool> stop_slot(std::optional<std::uint64_t> serial, bool pause_after);
  // Records a start or stop asked for; its serial.
  std::uint64_t note_request(bool stop);
  // A stop was asked for after request `serial`, or the application is exiting.
  [[nodiscard]] bool stop_asked_after(std::uint64_t serial) const;
  base::Task<bool> probe(std::uint16_t port, std::chrono::milliseconds timeout);
  // Tells `serving` of an engine on `port`, unless the host is closed.
  void announce(std::uint16_t port);

  EngineHostOptions options_;
  std::unique_ptr<Slot> slot_;
  std::atomic<bool> start_in_progress_{false};
  std::atomic<std::uint64_t> last_start_secs_{0};
  std::atomic<bool> started_new_{false};  // the last start_owned started an engine
  std::atomic<bool> closed_{false};
  // The latest start or stop asked for: its serial times two, plus one for a stop.
  std::atomic<std::uint64_t> latest_request_{0};
};

// ---- The engine's port.

// A process holding a listening TCP socket on a port.
struct PortHolder {
  int pid = 0;
  std::filesystem::path exe;  // empty when unreadable (another user's process)
  bool ours = false;          // our own executable, run by our user
};

// Listening sockets on `port` (IPv4 and IPv6) from <proc_root>/net/tcp*, matched to processes
// through their descriptors. Our own process is left out.
[[nodiscard]] std::vector<PortHolder> find_port_holders(std::uint16_t port,
                                                        const std::filesystem::path& proc_root = "/proc");

// "process <pid> (<program>)" for each holder of `port`, for a message.
[[nodiscard]] std::string describe_port_holders(std::uint16_t port, const std::filesystem::path& proc_root = "/proc");

// Kills the holders of `port` that are ours (leftover engines of an earlier run of this
// executable) and reports the others without touching them. Returns what it found.
std::vector<PortHolder> free_port_from_own_leftovers(std::uint16_t port, const std::filesystem::path& proc_root,
                                                     std::chrono::milliseconds pause_after_kill);

// ---- Commands.

// The body of get_data_dir: the custom data folder of the raw settings entry (creating it and
// its `data` folder), or the default one without creating anything.
[[nodiscard]] std::expected<std::string, std::string> data_dir_command();

// Adds spawn_glimmerbox, stop_glimmerbox and get_data_dir.
void add_engine_commands(CommandDispatcher& dispatcher, std::shared_ptr<EngineHost> host);

}  // namespace glimmerbox::app
