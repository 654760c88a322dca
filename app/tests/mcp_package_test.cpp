// The MCP server package the connections panels write: its name and version as settings over the
// build's defaults and under the environment, and what the registry answers for it.

#include "glimmerbox/app/mcp_package.h"

#include <gtest/gtest.h>

#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(McpPackage, TheSettingsNameItOverTheBuildAndTheEnvironmentOverBoth) {
  test::ScopedEnv no_name("GLIMMERBOX_MCP_PACKAGE_NAME", std::nullopt);
  test::ScopedEnv no_version("GLIMMERBOX_MCP_PACKAGE_VERSION", std::nullopt);
  SettingsStore settings = SettingsStore::defaults();
  EXPECT_EQ(mcp_package(settings).spec(), "glimmerbox-mcp@" + std::string(kAppVersion)) << "the build's default";
  settings.mcp_package_name = "@acme/memory-mcp";
  settings.mcp_package_version = "";  // empty: the build's
  EXPECT_EQ(mcp_package(settings).spec(), "@acme/memory-mcp@" + std::string(kAppVersion));
  settings.mcp_package_version = "1.2.3";
  settings.mcp_package_name = "not a name; rm -rf ~";  // never reaches an entry
  EXPECT_EQ(mcp_package(settings).spec(), "glimmerbox-mcp@1.2.3");
  test::ScopedEnv version("GLIMMERBOX_MCP_PACKAGE_VERSION", "2.0.0");
  EXPECT_EQ(mcp_package(settings).spec(), "glimmerbox-mcp@2.0.0");
}

TEST(McpPackage, TheRegistryAnswerIsOneSentenceWithItsWordsBehind) {
  std::string target;
  std::string accept;
  int status = 404;
  std::string body = R"({"error":"Not found"})";
  test::LoopbackHttpServer registry([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    target = request.target;
    for (const auto& [name, value] : request.headers) {
      if (name == "Accept") accept = value;
    }
    c.respond(status, body, {{"Content-Type", "application/json"}});
  });
  base::HttpClient http;
  const core::agents::AgentPackage scoped{"@acme/memory-mcp", "1.2.3"};
  const std::string cannot = "The MCP server @acme/memory-mcp@1.2.3 cannot be fetched: ";
  struct Case {
    int status;
    std::string body;
    std::string state;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {404, R"({"error":"Not found"})", "missing", cannot + "the package registry does not have it."},
           {200, R"({"name":"@acme/memory-mcp","versions":{"1.0.0":{}}})", "missing",
            cannot + "the package registry has no version 1.2.3 of it."},
           {200, R"({"name":"@acme/memory-mcp","versions":{"1.2.3":{}}})", "available", ""},
           {503, "busy", "unreachable", cannot + "the package registry answered 503 Service Unavailable."},
           {200, "<html>a captive portal</html>", "unreachable", cannot + "the package registry's answer is not a package record."},
       }) {
    status = c.status;
    body = c.body;
    const Json answer = check_mcp_package(scoped, registry.url("/"), http);
    EXPECT_EQ(answer["state"], c.state) << c.body;
    EXPECT_EQ(answer["reason"], c.reason) << c.body;
    EXPECT_EQ(answer["package"], "@acme/memory-mcp@1.2.3");
    if (c.state == "available") {
      EXPECT_TRUE(answer["error"].is_null());
    } else {
      EXPECT_NE(answer["error"].get<std::string>().find(std::to_string(c.status)), std::string::npos) << answer.dump();
    }
  }
  EXPECT_EQ(target, "/@acme%2fmemory-mcp") << "the scoped name is one path segment";
  EXPECT_EQ(accept, "application/vnd.npm.install-v1+json");

  // Nothing listens: the registry could not be reached, with the transport's words behind.
  const Json unreachable = check_mcp_package(scoped, "http://127.0.0.1:9/", http);
  EXPECT_EQ(unreachable["state"], "unreachable");
  EXPECT_EQ(unreachable["reason"], cannot + "the package registry could not be reached.");
  EXPECT_NE(unreachable["error"].get<std::string>().find("127.0.0.1:9"), std::string::npos) << unreachable.dump();
}

TEST(McpPackage, TheRegistryIsNpmsOwn) {
  {
    test::ScopedEnv registry("NPM_CONFIG_REGISTRY", "http://127.0.0.1:4873");
    EXPECT_EQ(npm_registry_from_environment(), "http://127.0.0.1:4873/");
  }
  test::ScopedEnv upper("NPM_CONFIG_REGISTRY", std::nullopt);
  test::ScopedEnv lower("npm_config_registry", std::nullopt);
  EXPECT_EQ(npm_registry_from_environment(), "https://registry.npmjs.org/");
}

}  // namespace
}  // namespace glimmerbox::app
