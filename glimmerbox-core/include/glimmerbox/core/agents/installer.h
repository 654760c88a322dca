#pragma once
// Installing the coding agent into the agent folder with bun. The folder's package.json is
// seeded with a dependency override first, the pinned version is added exactly and bun's
// lockfile is kept; a repair reinstalls from that lockfile and never deletes it. One install
// runs per agent folder at a time (an flock on a file in the folder), whichever thread or
// process starts it. Failures are logged with bun's own message and reported; nothing else of
// the application stops. Blocking: call from a thread that may block.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/core/agents/agent_paths.h"
#include "glimmerbox/core/agents/app_events.h"

namespace glimmerbox::core::agents {

// Makes sure <dir>/package.json carries the override (hosted-git-info's lru-cache pinned to
// ^10.0.0): a new file holds only it; an existing one whose text mentions "overrides" anywhere,
// or that is not JSON, is left alone; another JSON object gets the member added. Reports only
// through the log.
void seed_pi_package_json(const std::filesystem::path& dir);

// Whether the installed entry script is there.
bool is_installed(const AgentPaths& paths);

// Stops an install from another thread: bun (with its process group) is asked to end, and the
// install returns kCancelled "the agent install was stopped"; an install started after the
// request does not start bun at all. An engine that stops must not wait for a download, which
// may hang until bun's own limit (minutes) when the registry does not answer. Thread-safe.
class InstallStop {
 public:
  InstallStop();
  ~InstallStop();
  void request();
  [[nodiscard]] bool requested() const;

  // For the installer: the running bun, signalled by request() (at once when it came first);
  // `nullptr` once bun has ended.
  void attach(const base::ChildSignaller* bun);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `bun add --exact <package_spec>` in the agent folder, after seeding, under the folder's lock.
// kIo "pi installation failed: <bun's stderr>" when bun fails; the start error when bun does
// not run; kNotFound "bun not found — install from https://bun.sh" without bun; kCancelled
// when `stop` was requested.
base::Result<void> install_agent(const AgentPaths& paths, const std::string& package_spec,
                                 InstallStop* stop = nullptr);

// `bun install --frozen-lockfile` in the agent folder, under the folder's lock.
base::Result<void> repair_agent(const AgentPaths& paths);

// Nothing when the installed package's version is the pinned one; otherwise installs
// paths.package.spec() (stoppable through `stop`).
base::Result<void> ensure_installed(const AgentPaths& paths, InstallStop* stop = nullptr);

// Set once no first install is running any more (it ended, or none was needed); the chat start
// waits on it before it gives up on a missing agent.
class InstallState {
 public:
  [[nodiscard]] bool done() const { return done_.load(std::memory_order_acquire); }
  void mark_done() { done_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> done_{false};
};

// The start-up check: installs on a thread of its own when the agent is missing, repairs an
// install whose package.json lacks the override, and marks `state` done when no first install
// runs (the repair does not hold it back). Returns at once. With `events`, a first install
// ends in pi_installed true or false, so pages waiting for the agent learn the outcome.
void ensure_installed_in_background(const AgentPaths& paths, std::shared_ptr<InstallState> state,
                                    std::shared_ptr<AppEventSink> events = nullptr);

// The install command: finds bun and creates the agent folder, then installs on a thread of its
// own and returns at once; the outcome arrives as pi_installed. Errors: "Could not find bun.
// Install from https://bun.sh", "Failed to create Pi install dir: <cause>".
base::Result<void> start_install_command(const AgentPaths& paths, std::shared_ptr<AppEventSink> events);

// The install command's worker (run on a thread of its own): installs `package_spec` and
// emits pi_installed with true or false.
void install_for_user_interface(const AgentPaths& paths, const std::string& package_spec, AppEventSink& events);

}  // namespace glimmerbox::core::agents
