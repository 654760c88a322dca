#pragma once
// Runs a checking script of this folder under node, with the npm test oracles (the yaml and
// cron-parser packages that scripts/install-deps.sh pins) on NODE_PATH. The script reads its
// cases from stdin and writes its answers to stdout.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"

namespace glimmerbox::core::pipes::test {

inline std::filesystem::path npm_oracle_modules() { return GLIMMERBOX_NPM_TEST_MODULES; }

// Fails the test (kept going by the caller's ASSERT on the result) when node or the script fails.
inline base::Result<std::string> run_node_oracle(const std::string& script, const std::string& input) {
  base::ProcessOptions options;
  options.program = "node";
  options.args = {(std::filesystem::path(GLIMMERBOX_PIPES_TEST_DIR) / script).string()};
  options.env_changes = {{"NODE_PATH", npm_oracle_modules().string()}};
  base::Result<base::ProcessOutput> out = base::run_process(options, std::chrono::seconds(60), input);
  if (!out) return std::unexpected(out.error());
  if (base::Result<void> ok = base::check_success("node " + script, *out); !ok) return std::unexpected(ok.error());
  return out->out;
}

}  // namespace glimmerbox::core::pipes::test

// Skips (under CI: fails) a test when node or the named npm package is missing.
#define GLIMMERBOX_REQUIRE_NPM_ORACLE(package)                                                      \
  do {                                                                                              \
    GLIMMERBOX_REQUIRE_TOOL("node");                                                                \
    const auto gb_pkg_ = ::glimmerbox::core::pipes::test::npm_oracle_modules() / (package);         \
    GLIMMERBOX_REQUIRE_PRESENT(std::filesystem::exists(gb_pkg_ / "package.json"),                   \
                               "npm package " << (package) << " (expected at " << gb_pkg_.string()  \
                                              << ", installed by scripts/install-deps.sh)");       \
  } while (false)
