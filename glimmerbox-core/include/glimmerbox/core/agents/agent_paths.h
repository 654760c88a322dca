#pragma once
// Where the coding agent lives and what runs it. The agent is an npm package installed with bun
// into the agent folder of the data folder; it is only ever started as that package's own
// entry script (run with bun, else node), never as a `pi` found on PATH. Every place is a
// value here so that tests point them all at temporary folders. Plain values; thread-safe to
// read.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::core::agents {

// Log target of the runner.
inline constexpr const char* kAgentLogTarget = "glimmerbox_core::agents::pi";

// The pinned package. Its name and version are settings: the build's defaults
// (GLIMMERBOX_AGENT_PACKAGE_NAME, _VERSION), then the settings record's values, then the
// environment variables of the same names, each later one winning where it is set and not empty.
struct AgentPackage {
  std::string name;     // "@scope/name"
  std::string version;  // exact, e.g. "0.57.1"
  [[nodiscard]] std::string spec() const { return name + "@" + version; }
};
// An npm package whose name and version are settings: the build's default, then the settings
// record's values, then the environment's <environment>_NAME and <environment>_VERSION, each
// later one winning where it is set, not empty and valid (an invalid one is logged, naming
// `what`, and ignored).
struct NpmPackageSettings {
  AgentPackage build_default;
  std::string environment;  // "GLIMMERBOX_AGENT_PACKAGE"
  std::string what;         // "coding agent", for the log line
};
AgentPackage resolve_npm_package(const NpmPackageSettings& package, const std::optional<std::string>& name,
                                 const std::optional<std::string>& version);
// The build's defaults under the environment.
AgentPackage default_agent_package();
// The settings record's values (either may be absent or empty) over the build's defaults, under
// the environment.
AgentPackage resolve_agent_package(const std::optional<std::string>& name, const std::optional<std::string>& version);

struct AgentPaths {
  std::filesystem::path data_dir;
  // The home folder; the agent's own configuration lives in <home>/.pi/agent.
  std::optional<std::filesystem::path> home;
  // Tried in order; the first that exists runs installs and the agent.
  std::vector<std::filesystem::path> bun_candidates;
  AgentPackage package = default_agent_package();
  // Added to the environment of bun when it installs (a registry setting, a cache folder).
  std::vector<std::pair<std::string, std::string>> install_env;

  // default_data_dir(), home_dir(), and bun beside our executable, in ~/.bun/bin, then the
  // build's bundled bun. The agent folder is always the default data folder's, whatever data
  // folder the recording uses, so the engine finds the agent where the application put it.
  static AgentPaths from_environment();

  [[nodiscard]] std::filesystem::path agent_dir() const { return data_dir / "pi-agent"; }
  // <agent_dir>/node_modules/<package>/dist/cli.js
  [[nodiscard]] std::filesystem::path entry_script() const;
  // The installed package's own package.json.
  [[nodiscard]] std::filesystem::path installed_manifest() const;
  // <home>/.pi/agent; kNotFound "could not find home directory" without a home.
  [[nodiscard]] base::Result<std::filesystem::path> config_dir() const;
};

// The first bun candidate that exists.
std::optional<std::filesystem::path> find_bun(const AgentPaths& paths);

// The installed entry script when it exists.
std::optional<std::filesystem::path> find_pi_entry(const AgentPaths& paths);

// The answer of the pi_check command: {"available":true,"path":"<entry>"} or
// {"available":false,"path":null}.
std::string pi_check_json(const AgentPaths& paths);

// Program and leading arguments that run the entry script: bun with the script, else node.
struct AgentCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> bun_dir;  // put first on the child's PATH
};
AgentCommand agent_command(const AgentPaths& paths, const std::filesystem::path& entry);

// Our PATH with `dir` in front (just `dir` when PATH is unset or not UTF-8).
std::string path_with_front(const std::filesystem::path& dir);

}  // namespace glimmerbox::core::agents
