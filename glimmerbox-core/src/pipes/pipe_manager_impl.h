#pragma once
// The pipe manager's shared state, used by its two units: pipe_manager.cpp (the registry and
// its file operations) and pipe_run.cpp (runs, stop and the scheduler).

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/watch.h"
#include "glimmerbox/core/pipes/pipe_manager.h"

namespace glimmerbox::core::pipes {

inline constexpr const char* kPipesLogTarget = "glimmerbox_core::pipes";

// One run in progress, shared by the run task, its pid callback and stop.
struct RunTicket {
  std::uint64_t serial = 0;
  std::atomic<std::uint32_t> pid{0};
  std::atomic<bool> cancelled{false};    // stopped: the stop, not the run, records the row
  std::atomic<bool> interrupted{false};  // stopped because the engine stops
  std::shared_ptr<agents::AgentExecutor> agent;
  base::TaskHandle task;  // the run task, once spawned; set under the manager's mutex
};

struct PipeManager::Impl {
  explicit Impl(PipeManagerOptions o) : options(std::move(o)), api_port(options.api_port) {}

  const PipeManagerOptions options;
  std::atomic<std::uint16_t> api_port;

  // The tables; `mutex` is held only for copies and updates.
  mutable std::mutex mutex;
  std::map<std::string, LoadedPipe> pipes;
  std::map<std::string, std::deque<PipeRunLog>> run_logs;
  std::map<std::string, std::shared_ptr<RunTicket>> running;
  std::map<std::string, std::pair<std::int64_t, std::uint64_t>> current_executions;  // id, run serial
  std::optional<base::Deadline> last_reload;
  std::uint64_t next_serial = 1;
  bool shutting_down = false;  // no run starts once the engine stops

  // Taken by every operation that changes the pipes folder.
  base::Semaphore files{1};

  // The names being installed, under `mutex`: each install holds its name from before its
  // download or copy until its pipe is loaded, and a second install of that name meanwhile
  // is refused, so two sources are never merged into one pipe folder.
  std::set<std::string> installing;

  // A name held for one install; empty (false) when another install holds it.
  class InstallClaim {
   public:
    InstallClaim() = default;
    InstallClaim(Impl* impl, std::string name) : impl_(impl), name_(std::move(name)) {}
    InstallClaim(InstallClaim&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)), name_(std::move(other.name_)) {}
    InstallClaim& operator=(InstallClaim&& other) noexcept {
      if (this != &other) {
        release();
        impl_ = std::exchange(other.impl_, nullptr);
        name_ = std::move(other.name_);
      }
      return *this;
    }
    ~InstallClaim() { release(); }
    explicit operator bool() const { return impl_ != nullptr; }

   private:
    void release() {
      if (!impl_) return;
      std::lock_guard lock(impl_->mutex);
      impl_->installing.erase(name_);
      impl_ = nullptr;
    }

    Impl* impl_ = nullptr;
    std::string name_;
  };

  InstallClaim claim_install(const std::string& name) {
    std::lock_guard lock(mutex);
    if (!installing.insert(name).second) return {};
    return InstallClaim(this, name);
  }

  std::optional<base::WatchSender<bool>> scheduler_stop;

  // The agent registered under `name`, or null.
  std::shared_ptr<agents::AgentExecutor> agent(const std::string& name) const {
    auto it = options.agents.find(name);
    return it == options.agents.end() ? nullptr : it->second;
  }
};

}  // namespace glimmerbox::core::pipes
