#include "glimmerbox/core/agents/agent_paths.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/core/data_dir.h"

#ifndef GLIMMERBOX_AGENT_PACKAGE_NAME
#define GLIMMERBOX_AGENT_PACKAGE_NAME "@vettrinkolb/pi-coding-agent"
#endif
#ifndef GLIMMERBOX_AGENT_PACKAGE_VERSION
#define GLIMMERBOX_AGENT_PACKAGE_VERSION "0.57.1"
#endif

namespace glimmerbox::core::agents {
namespace fs = std::filesystem;

namespace {

// An npm package name ("name" or "@scope/name" of lower-case letters, digits and -._~) and an
// exact version (letters, digits and .+-, not starting with '-'): the name@version reaches bun as an
// argument and the name becomes folders under node_modules, so nothing else may pass.
bool valid_name_part(std::string_view part) {
  if (part.empty() || part.front() == '.' || part.front() == '_') return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

bool valid_package_name(std::string_view name) {
  if (name.starts_with('@')) {
    const auto slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return valid_name_part(name.substr(1, slash - 1)) && valid_name_part(name.substr(slash + 1));
  }
  return valid_name_part(name);
}

bool valid_package_version(std::string_view version) {
  if (version.empty() || version.front() == '-') return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '-';
  });
}

void override_with(std::string& value, const std::optional<std::string>& setting, bool (*valid)(std::string_view),
                   std::string_view package, const char* what) {
  if (!setting || setting->empty()) return;
  if (!valid(*setting)) {
    base::logger(kAgentLogTarget)->warn("ignoring the {}'s {} '{}': not a valid npm {}", package, what, *setting, what);
    return;
  }
  value = *setting;
}

std::optional<std::string> environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

AgentPackage resolve_npm_package(const NpmPackageSettings& package, const std::optional<std::string>& name,
                                 const std::optional<std::string>& version) {
  AgentPackage resolved = package.build_default;
  override_with(resolved.name, name, valid_package_name, package.what, "package name");
  override_with(resolved.version, version, valid_package_version, package.what, "version");
  override_with(resolved.name, environment_value(package.environment + "_NAME"), valid_package_name, package.what,
                "package name");
  override_with(resolved.version, environment_value(package.environment + "_VERSION"), valid_package_version,
                package.what, "version");
  return resolved;
}

AgentPackage resolve_agent_package(const std::optional<std::string>& name, const std::optional<std::string>& version) {
  return resolve_npm_package({.build_default = {GLIMMERBOX_AGENT_PACKAGE_NAME, GLIMMERBOX_AGENT_PACKAGE_VERSION},
                              .environment = "GLIMMERBOX_AGENT_PACKAGE",
                              .what = "coding agent"},
                             name, version);
}

AgentPackage default_agent_package() { return resolve_agent_package(std::nullopt, std::nullopt); }

AgentPaths AgentPaths::from_environment() {
  AgentPaths paths;
  paths.data_dir = default_data_dir();
  paths.home = home_dir();
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) paths.bun_candidates.push_back(self.parent_path() / "bun");
  if (paths.home) paths.bun_candidates.push_back(*paths.home / ".bun" / "bin" / "bun");
#ifdef GLIMMERBOX_BUNDLED_BUN
  paths.bun_candidates.emplace_back(GLIMMERBOX_BUNDLED_BUN);
#endif
  return paths;
}

fs::path AgentPaths::installed_manifest() const {
  fs::path dir = agent_dir() / "node_modules";
  for (const auto& part : fs::path(package.name)) dir /= part;
  return dir / "package.json";
}

fs::path AgentPaths::entry_script() const { return installed_manifest().parent_path() / "dist" / "cli.js"; }

base::Result<fs::path> AgentPaths::config_dir() const {
  if (!home) return base::fail(base::ErrorCode::kNotFound, "could not find home directory");
  return *home / ".pi" / "agent";
}

std::optional<fs::path> find_bun(const AgentPaths& paths) {
  for (const auto& candidate : paths.bun_candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_pi_entry(const AgentPaths& paths) {
  std::error_code ec;
  fs::path entry = paths.entry_script();
  if (fs::is_regular_file(entry, ec)) return entry;
  return std::nullopt;
}

std::string pi_check_json(const AgentPaths& paths) {
  nlohmann::ordered_json out;
  const auto entry = find_pi_entry(paths);
  out["available"] = entry.has_value();
  out["path"] = entry ? nlohmann::ordered_json(entry->string()) : nlohmann::ordered_json(nullptr);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AgentCommand agent_command(const AgentPaths& paths, const fs::path& entry) {
  AgentCommand command;
  if (auto bun = find_bun(paths)) {
    command.program = bun->string();
    command.bun_dir = bun->parent_path();
  } else {
    command.program = "node";
  }
  command.args.push_back(entry.string());
  return command;
}

std::string path_with_front(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0' || !base::is_valid_utf8(path)) return dir.string();
  return dir.string() + ":" + path;
}

}  // namespace glimmerbox::core::agents
