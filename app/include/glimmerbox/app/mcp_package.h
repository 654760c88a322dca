#pragma once
// The MCP server the connections section hands to AI applications (Cursor's mcp.json, Claude
// Code's command, LM Studio's link, the configurations to copy): an npm package that the
// application runs with `npx -y name@version`. Its name and version are settings, like the coding
// agent's: the build's defaults (GLIMMERBOX_MCP_PACKAGE_NAME, _VERSION), then the settings
// record's mcpPackageName and mcpPackageVersion, then the environment variables of the same
// names. Every entry the pages write pins the version, so a name someone registers later never
// runs unasked, and the pages say when the registry cannot give the package rather than write an
// entry that cannot start and call it connected.
//
// Plain functions; check_mcp_package blocks on the network (call it on the blocking pool).

#include <string>
#include <string_view>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/core/agents/agent_paths.h"

namespace glimmerbox::app {

// The package the settings name, over the build's defaults, under the environment.
[[nodiscard]] core::agents::AgentPackage mcp_package(const SettingsStore& settings);

// The npm registry npx uses: NPM_CONFIG_REGISTRY (or npm_config_registry), else the public one;
// always ending in "/".
[[nodiscard]] std::string npm_registry_from_environment();

// Whether `registry` can give `package`, as mcp_package_check answers it:
// {"name", "version", "package": "name@version", "state", "reason", "error"}, where state is
// "available" (reason "" and error null), "missing" (the registry has no such package or version),
// or "unreachable" (no answer, or one that is not the package's record); reason is the sentence
// the panels show ("The MCP server <package> cannot be fetched: the package registry could not
// be reached."), error the registry's own words or the transport's.
[[nodiscard]] nlohmann::ordered_json check_mcp_package(const core::agents::AgentPackage& package, std::string_view registry,
                                                       base::HttpClient& http);

// Adds mcp_package_check: the settings' package checked against the registry of the environment.
void add_mcp_package_command(CommandDispatcher& dispatcher);

}  // namespace glimmerbox::app
