#pragma once
// The coding agent as the application holds it: where it lives, its install state, the chat
// sessions, and the relay of its events to the pages; the nine pi_* commands of the pages.
//
// Events. The agent's readers run on threads of their own and emit for every line the agent
// prints; the pages must never hold them up. emit_app_event therefore hands each event to the
// shell's main thread instead of delivering it on the emitting thread (the GTK shell's window
// list alone is a round trip to the main loop). Events of one emitter keep their order.
//
// Thread-safety: AgentServices is shared by the commands (tasks of the runtime), the readers
// and the start-up; every member is thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/core/agents/agent_paths.h"
#include "glimmerbox/core/agents/app_events.h"
#include "glimmerbox/core/agents/chat_sessions.h"
#include "glimmerbox/core/agents/installer.h"

namespace glimmerbox::app {

// Whether `name` may name an app event: non-empty, ASCII letters, digits, '-', '/', ':', '_'.
[[nodiscard]] bool valid_app_event_name(std::string_view name);

// The shell's event emission as the agent's readers (and the engine's pipe runs) see it. emit()
// refuses an invalid name ("invalid event name: <name>") and, once detached, every event ("the
// application's windows are gone"); otherwise it queues delivery to every page and in-process
// listener on the main thread and returns at once. Events queued while the main thread is busy
// go out together, in order, in one Shell::emit_batch: a burst of lines wakes the main thread
// once rather than once a line.
class ShellEventSink final : public core::agents::AppEventSink {
 public:
  explicit ShellEventSink(Shell& shell);
  base::Result<void> emit(std::string_view event, std::string payload_json) override;
  // The shell is about to go away: readers still running afterwards deliver nothing, and
  // events still queued are dropped.
  void detach();

 private:
  struct Queue;  // shared with the queued delivery, which may outlive the sink
  std::shared_ptr<Queue> queue_;
};

struct AgentServices {
  // As set up (the start-up puts the settings' package in before any command runs); the
  // package may change later (pi_install reads it from the settings again), so commands read
  // current_paths().
  core::agents::AgentPaths paths;
  std::shared_ptr<core::agents::AppEventSink> events;
  std::shared_ptr<core::agents::InstallState> install;
  std::shared_ptr<core::agents::PiChatManager> chat;

  [[nodiscard]] core::agents::AgentPaths current_paths() const;
  // The settings name another package: installs, checks and later chat starts use it.
  void set_package(core::agents::AgentPackage package);

 private:
  mutable std::mutex package_mutex_;
  std::optional<core::agents::AgentPackage> package_;  // guarded; set when it replaced the first
};

// The agent's services over `events`. The ChatGPT sign-in is the token source of the model
// login (the application's: chatgpt_token_source, model_login.h).
[[nodiscard]] std::shared_ptr<AgentServices> make_agent_services(
    core::agents::AgentPaths paths, std::shared_ptr<core::agents::AppEventSink> events,
    std::shared_ptr<core::agents::ChatGptTokenSource> chatgpt = core::agents::no_chatgpt_sign_in(),
    core::agents::ChatOptions options = {});

// The start-up's agent check: installs a missing agent on a thread of its own (its outcome
// arrives as pi_installed) or repairs an old install; never waits for bun.
void start_agent_install_check(const AgentServices& agent);

// The application's exit: stops every chat session's agent, then detaches a ShellEventSink so
// that readers finishing later no longer reach the shell.
void stop_agent(AgentServices& agent);

// pi_check's answer: where the agent is ({"available","path"}), its state, the plain sentence
// of why it cannot run (`reason`), the installer's own words behind it (`error`, the detail) and
// the package (`package` as name@version, `name`, `version`).
[[nodiscard]] nlohmann::ordered_json agent_check_answer(const core::agents::AgentPaths& paths);

// Adds pi_check, pi_install, pi_start, pi_update_config, pi_info, pi_prompt, pi_abort,
// pi_new_session and pi_stop. pi_install (the settings' "check again") takes the package the
// settings name now before it installs. Each runs as a task; those that take the session lock or wait for
// the agent do so off the runtime's threads. Argument errors come first, in the dispatcher's
// form; pi_abort and pi_new_session answer "Timed out waiting for Pi <name> response" when the
// agent does not answer in time, never success.
void add_agent_commands(CommandDispatcher& dispatcher, std::shared_ptr<AgentServices> agent);

}  // namespace glimmerbox::app
