#pragma once
// The project's fake coding agent (testdata/fake-agent), packed once per test process with
// `npm pack` and installed through the runner's real install path into a private data folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "glimmerbox/base/process.h"
#include "glimmerbox/core/agents/agent_paths.h"
#include "glimmerbox/core/agents/installer.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::core::agents::testing {

namespace fs = std::filesystem;

// The tarball of the fake, made once; nothing when npm pack failed.
inline std::optional<fs::path> packed_fake_agent() {
  static std::once_flag once;
  static std::optional<fs::path> tarball;
  static test::TempDir* folder = nullptr;  // lives for the process
  std::call_once(once, [] {
    folder = new test::TempDir("gb-fake-agent");
    base::ProcessOptions options;
    options.program = "npm";
    options.args = {"pack", GLIMMERBOX_FAKE_AGENT_DIR, "--pack-destination", folder->path().string()};
    options.working_dir = folder->path();
    auto out = base::run_process(options, std::chrono::seconds(60));
    if (!out || !out->status.success()) return;
    for (const auto& entry : fs::directory_iterator(folder->path())) {
      if (entry.path().extension() == ".tgz") tarball = entry.path();
    }
  });
  return tarball;
}

// A private data folder, home and bun cache with the fake agent installed.
class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("node", "npm", GLIMMERBOX_BUN);
    paths_.data_dir = dir_.path() / "data";
    paths_.home = dir_.path() / "home";
    paths_.bun_candidates = {GLIMMERBOX_BUN};
    paths_.install_env = {{"BUN_INSTALL_CACHE_DIR", (dir_.path() / "bun-cache").string()}};
    fs::create_directories(*paths_.home);
    if (install_fake_) {
      auto tarball = packed_fake_agent();
      ASSERT_TRUE(tarball) << "npm pack of " << GLIMMERBOX_FAKE_AGENT_DIR << " failed";
      tarball_ = *tarball;
      auto installed = install_agent(paths_, tarball_.string());
      ASSERT_TRUE(installed) << installed.error().message;
    }
  }

  // A working folder whose fake-pi.json holds `config`.
  fs::path work_dir(const std::string& config = "{}", const std::string& name = "work") {
    const fs::path dir = dir_.path() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "fake-pi.json") << config;
    return dir;
  }

  bool install_fake_ = true;
  test::TempDir dir_{"gb-agent"};
  AgentPaths paths_;
  fs::path tarball_;
};

}  // namespace glimmerbox::core::agents::testing
