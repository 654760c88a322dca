#pragma once
// The coding agent's one state, as every reader reports it (the engine's /health and GET
// /pipes, the scheduler, the chat commands, the tray): not installed, installing, installed, or
// failed with the installer's own message (bun's or the package registry's).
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

// The last failed install's message, inside the agent folder (0600).
inline constexpr std::string_view kInstallErrorFile = ".install-error";

struct AgentStatus {
  AgentState state = AgentState::kNotInstalled;
  std::string package;                // the pinned spec, "@scope/name@1.2.3"
  std::optional<std::string> error;   // kFailed: what the install reported

  [[nodiscard]] bool ready() const { return state == AgentState::kInstalled; }
  // "not_installed", "installing", "installed", "failed".
  [[nodiscard]] std::string_view state_name() const;
  // One sentence for a person: empty when installed, else why pipes and the chat cannot run,
  // e.g. "the coding agent @scope/name@1.2.3 is not installed: pi installation failed: 404".
  [[nodiscard]] std::string reason() const;
  // {"error":<text or null>,"package":"...","reason":"...","state":"..."}, keys sorted.
  [[nodiscard]] std::string to_json() const;
};

[[nodiscard]] AgentStatus read_agent_status(const AgentPaths& paths);

// What the installer leaves behind: the failure's message, or (message empty) nothing.
void record_install_outcome(const AgentPaths& paths, std::string_view message);

}  // namespace glimmerbox::core::agents
