#include "glimmerbox/core/agents/agent_status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/file_replace.h"
#include "json_file.h"

namespace glimmerbox::core::agents {
namespace fs = std::filesystem;

namespace {

// Whether an install holds the folder's lock right now. The probe takes the lock without
// waiting and lets it go at once, so an installer arriving meanwhile waits microseconds.
bool install_running(const fs::path& agent_dir) {
  const fs::path file = agent_dir / ".install.lock";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return held;
}

}  // namespace

std::string_view AgentStatus::state_name() const {
  switch (state) {
    case AgentState::kNotInstalled: return "not_installed";
    case AgentState::kInstalling: return "installing";
    case AgentState::kInstalled: return "installed";
    case AgentState::kFailed: return "failed";
  }
  return "not_installed";
}

InstallFailure classify_install_error(std::string_view message) {
  std::string text(message);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("bun not found") || has("could not find bun")) return InstallFailure::kBunMissing;
  // bun: "error: GET <registry>/<name> - 404", "No version matching "x" found", "package "x"
  // not found"; npm: "E404", "404 Not Found".
  if (has("- 404") || has(" 404") || has("e404") || has("no version matching") || has("no matching version") ||
      (has("package") && has("not found"))) {
    return InstallFailure::kRegistryMissing;
  }
  if (has("connectionrefused") || has("connection refused") || has("econnrefused") || has("enotfound") ||
      has("dnsfailure") || has("could not resolve") || has("getaddrinfo") || has("timed out") || has("timeout") ||
      has("econnreset") || has("connectionclosed") || has("networkunreachable") || has("unable to connect")) {
    return InstallFailure::kRegistryUnreachable;
  }
  return InstallFailure::kOther;
}

AgentState agent_state_from_name(std::string_view name) {
  for (AgentState state : {AgentState::kInstalling, AgentState::kInstalled, AgentState::kFailed}) {
    if (AgentStatus{.state = state}.state_name() == name) return state;
  }
  return AgentState::kNotInstalled;
}

std::string AgentStatus::reason() const {
  const std::string agent = "The coding agent " + package;
  switch (state) {
    case AgentState::kInstalled: return {};
    case AgentState::kInstalling: return agent + " is being installed.";
    case AgentState::kFailed:
      switch (classify_install_error(error.value_or(""))) {
        case InstallFailure::kRegistryMissing:
          return agent + " could not be installed: the package registry does not have it.";
        case InstallFailure::kRegistryUnreachable:
          return agent + " could not be installed: the package registry could not be reached.";
        case InstallFailure::kBunMissing:
          return agent + " could not be installed: bun, the program that installs and runs it, was not found.";
        case InstallFailure::kOther: break;
      }
      return agent + " could not be installed.";
    case AgentState::kNotInstalled: break;
  }
  return agent + " is not installed.";
}

std::string AgentStatus::short_label() const {
  switch (state) {
    case AgentState::kInstalled: return {};
    case AgentState::kInstalling: return "Coding agent being installed";
    case AgentState::kFailed: return "Coding agent could not be installed";
    case AgentState::kNotInstalled: break;
  }
  return "Coding agent not installed";
}

std::string AgentStatus::to_json() const {
  nlohmann::json out;  // std::map objects: keys sorted
  out["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  out["package"] = package;
  out["reason"] = reason();
  out["state"] = std::string(state_name());
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AgentStatus read_agent_status(const AgentPaths& paths) {
  AgentStatus status;
  status.package = paths.package.spec();
  const fs::path dir = paths.agent_dir();
  if (install_running(dir)) {
    status.state = AgentState::kInstalling;
  } else if (find_pi_entry(paths)) {
    status.state = AgentState::kInstalled;
  } else if (auto message = read_text_file(dir / kInstallErrorFile)) {
    status.state = AgentState::kFailed;
    status.error = message->empty() ? std::string("the install failed") : *message;
  }
  return status;
}

void record_install_outcome(const AgentPaths& paths, std::string_view message) {
  const fs::path file = paths.agent_dir() / kInstallErrorFile;
  std::error_code ec;
  if (message.empty()) {
    fs::remove(file, ec);
    return;
  }
  fs::create_directories(paths.agent_dir(), ec);
  (void)base::replace_file(file, message, 0600);
}

}  // namespace glimmerbox::core::agents
