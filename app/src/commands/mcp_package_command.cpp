// mcp_package_check: the MCP server package the connections panels write, and whether the npm
// registry can give it.

#include "glimmerbox/app/mcp_package.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"

#ifndef GLIMMERBOX_MCP_PACKAGE_NAME
#define GLIMMERBOX_MCP_PACKAGE_NAME "glimmerbox-mcp"
#endif
// Empty: the application's own version, with which the product family releases its MCP server.
#ifndef GLIMMERBOX_MCP_PACKAGE_VERSION
#define GLIMMERBOX_MCP_PACKAGE_VERSION ""
#endif

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kMcpLogTarget = "glimmerbox_app::mcp_package";
constexpr std::string_view kPublicRegistry = "https://registry.npmjs.org/";

Json answer(const core::agents::AgentPackage& package, std::string_view state, std::string reason, Json error) {
  return Json{{"name", package.name},     {"version", package.version}, {"package", package.spec()},
              {"state", std::string(state)}, {"reason", std::move(reason)},  {"error", std::move(error)}};
}

std::string cannot_fetch(const core::agents::AgentPackage& package, std::string_view why) {
  return "The MCP server " + package.spec() + " cannot be fetched: " + std::string(why) + ".";
}

}  // namespace

core::agents::AgentPackage mcp_package(const SettingsStore& settings) {
  const std::string_view version = GLIMMERBOX_MCP_PACKAGE_VERSION;
  return core::agents::resolve_npm_package({.build_default = {GLIMMERBOX_MCP_PACKAGE_NAME,
                                                              std::string(version.empty() ? kAppVersion : version)},
                                            .environment = "GLIMMERBOX_MCP_PACKAGE",
                                            .what = "MCP server"},
                                           settings.mcp_package_name, settings.mcp_package_version);
}

std::string npm_registry_from_environment() {
  for (const char* name : {"NPM_CONFIG_REGISTRY", "npm_config_registry"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) continue;
    std::string registry(value);
    if (!registry.ends_with('/')) registry += '/';
    return registry;
  }
  return std::string(kPublicRegistry);
}

Json check_mcp_package(const core::agents::AgentPackage& package, std::string_view registry, base::HttpClient& http) {
  // The registry's record of the package, in the short form installers ask for; a scoped name's
  // slash is encoded, as npm sends it.
  std::string name = package.name;
  if (const auto slash = name.find('/'); slash != std::string::npos) name.replace(slash, 1, "%2f");
  base::HttpRequest request{.url = std::string(registry) + name,
                            .headers = {{"Accept", "application/vnd.npm.install-v1+json"}},
                            .connect_timeout = std::chrono::seconds(5),
                            .timeout = std::chrono::seconds(15),
                            .max_response_bytes = std::size_t{32} << 20};
  base::Result<base::HttpResponse> response = http.send(request);
  if (!response) {
    return answer(package, "unreachable", cannot_fetch(package, "the package registry could not be reached"),
                  response.error().message);
  }
  const std::string asked = "GET " + base::redact_url(request.url) + ": " + base::http_status_text(response->status);
  if (response->status == 404) {
    return answer(package, "missing", cannot_fetch(package, "the package registry does not have it"), asked);
  }
  if (response->status != 200) {
    return answer(package, "unreachable",
                  cannot_fetch(package, "the package registry answered " + base::http_status_text(response->status)), asked);
  }
  const Json record = Json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object() || !record.contains("versions") || !record["versions"].is_object()) {
    return answer(package, "unreachable", cannot_fetch(package, "the package registry's answer is not a package record"),
                  asked);
  }
  if (!record["versions"].contains(package.version)) {
    return answer(package, "missing",
                  cannot_fetch(package, "the package registry has no version " + package.version + " of it"), asked);
  }
  return answer(package, "available", "", nullptr);
}

void add_mcp_package_command(CommandDispatcher& dispatcher) {
  auto http = std::make_shared<base::HttpClient>();
  // Asked when a panel opens: on the blocking pool, since it waits on the registry.
  dispatcher.add(blocking_command("mcp_package_check", [http](const CommandContext&) -> CommandResult {
    const core::agents::AgentPackage package = mcp_package(get_settings_or_default());
    Json checked = check_mcp_package(package, npm_registry_from_environment(), *http);
    if (checked["state"] != "available") {
      base::logger(kMcpLogTarget)->warn("{} ({})", checked["reason"].get<std::string>(), checked["error"].get<std::string>());
    }
    return checked;
  }));
}

}  // namespace glimmerbox::app
