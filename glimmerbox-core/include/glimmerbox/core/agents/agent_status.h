#pragma once
// The coding agent's one state, as every reader reports it (the engine's /health and GET
// /pipes, the scheduler, the chat commands, the tray): not installed, installing, installed, or
// failed with the installer's own message (bun's or the package registry's). A person is shown
// one plain sentence (`reason`), the cause told apart from the installer's words; those words
// stay the `error`, the detail a page shows behind its "details" control.
//
// The state is read from the agent folder itself, so the engine and the application agree on
// it whichever of them installs: an install holds the folder's lock while it runs, a finished
// one leaves the package's entry script, and a failed one leaves its message in
// kInstallErrorFile until an install succeeds. Reading costs a lock probe and two stats.
// Thread-safe (no shared state).

#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/core/agents/agent_paths.h"

namespace glimmerbox::core::agents {

enum class AgentState { kNotInstalled, kInstalling, kInstalled, kFailed };

// Why a failed install failed, as far as the installer's words tell.
enum class InstallFailure {
  kRegistryMissing,      // the registry answered that it has no such package or version
  kRegistryUnreachable,  // the registry could not be reached (refused, no such host, timed out)
  kBunMissing,           // bun, which installs and runs the agent, is not there
  kOther,                // anything else: the detail says what
};
[[nodiscard]] InstallFailure classify_install_error(std::string_view message);

// The last failed install's message, inside the agent folder (0600).
inline constexpr std::string_view kInstallErrorFile = ".install-error";

struct AgentStatus {
  AgentState state = AgentState::kNotInstalled;
  std::string package;                // the pinned spec, "@scope/name@1.2.3"
  std::optional<std::string> error;   // kFailed: what the install reported

  [[nodiscard]] bool ready() const { return state == AgentState::kInstalled; }
  // "not_installed", "installing", "installed", "failed".
  [[nodiscard]] std::string_view state_name() const;
  // One plain sentence for a person, never the installer's output: empty when installed, else
  // why pipes and the chat cannot run, e.g. "The coding agent @scope/name@1.2.3 could not be
  // installed: the package registry does not have it."
  [[nodiscard]] std::string reason() const;
  // A few words for a tray item: empty when installed, else e.g. "Coding agent not installed".
  [[nodiscard]] std::string short_label() const;
  // {"error":<text or null>,"package":"...","reason":"...","state":"..."}, keys sorted.
  [[nodiscard]] std::string to_json() const;
};

[[nodiscard]] AgentStatus read_agent_status(const AgentPaths& paths);

// The state of a state_name() text (a reader that has only the JSON); kNotInstalled for any
// other text.
[[nodiscard]] AgentState agent_state_from_name(std::string_view name);

// What the installer leaves behind: the failure's message, or (message empty) nothing.
void record_install_outcome(const AgentPaths& paths, std::string_view message);

}  // namespace glimmerbox::core::agents
