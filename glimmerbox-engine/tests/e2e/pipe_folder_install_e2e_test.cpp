// Installing a pipe from a folder through the engine as a user starts it (the harness): a
// folder that holds the data folder (its parent, the data folder itself) or has no pipe.md is
// refused with 400 before anything is copied, a copy that fails half-way leaves nothing in the
// pipes folder (and what an interrupted one left is cleared), and a real pipe folder is
// installed, switched off, with its files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "glimmerbox/test/temp_dir.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;
using Json = nlohmann::json;

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

TEST(PipeFolderInstallE2e, RefusesFoldersHoldingTheDataOrNoPipeAndLeavesNothingWhenACopyFails) {
  glimmerbox::test::TempDir dir("gb-pipe-folder-install");
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  EngineHarness harness(data, {"--disable-vision", "--disable-audio"}, {{"GLIMMERBOX_API_BASE_URL", "http://127.0.0.1:9"}});
  const auto install = [&](const fs::path& source) {
    auto reply = http_request(harness.port(), "POST", "/pipes/install", Json{{"source", source.string()}}.dump(),
                              {{"Content-Type", "application/json"}});
    harness.drain();
    return reply;
  };
  const fs::path pipes = data / "pipes";
  ASSERT_TRUE(fs::is_directory(pipes));

  const fs::path empty = dir.path() / "notes";
  fs::create_directories(empty / "sub");
  std::ofstream(empty / "sub" / "a.txt") << "a";
  // A pipe whose copy fails on its last entry: a link that leads out of the folder.
  const fs::path broken = dir.path() / "broken";
  fs::create_directories(broken / "big");
  std::ofstream(broken / "pipe.md") << "---\nschedule: manual\n---\nhi\n";
  for (int i = 0; i < 20; ++i) std::ofstream(broken / "big" / (std::to_string(i) + ".txt")) << std::string(4096, 'b');
  fs::create_symlink("/etc/hostname", broken / "zz-out");

  const std::set<std::string> before = entries(pipes);
  struct Case {
    fs::path source;
    unsigned status;
    std::string error_start;
  } cases[] = {
      {dir.path(), 400, "refusing to install from a folder that contains the data folder: "},
      {data, 400, "refusing to install from a folder that contains the data folder: "},
      {empty, 400, "not a pipe folder (no pipe.md): "},
      {broken, 400, "refusing to install a link that points outside the pipe's folder: "},
  };
  for (const Case& c : cases) {
    const auto reply = install(c.source);
    EXPECT_EQ(reply.status, c.status) << c.source << " " << reply.body;
    const Json body = Json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << reply.body;
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.error_start)) << reply.body;
    EXPECT_EQ(entries(pipes), before) << "nothing left behind by " << c.source;
  }
  EXPECT_FALSE(fs::exists(pipes / "data"));
  EXPECT_FALSE(fs::exists(pipes / "broken"));

  // A real pipe folder: installed switched off, its files along, then loaded by the engine.
  const fs::path digest = dir.path() / "digest";
  fs::create_directories(digest / "prompts");
  std::ofstream(digest / "pipe.md") << "---\nschedule: every 1h\nenabled: true\n---\nSummarise.\n";
  std::ofstream(digest / "prompts" / "extra.md") << "more";
  // What an install cut off by a crash left: cleared by the next install.
  fs::create_directories(pipes / ".install-Ab12Cd" / "half");
  std::ofstream(pipes / ".install-Ab12Cd" / "half" / "pipe.md") << "---\n";
  const auto ok = install(digest);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"name":"digest","success":true})");
  EXPECT_EQ(glimmerbox::test::read_file(pipes / "digest" / "prompts" / "extra.md"), "more");
  std::set<std::string> after = before;
  after.insert("digest");
  EXPECT_EQ(entries(pipes), after) << "no staging folder stays";
  const Json listed = Json::parse(http_request(harness.port(), "GET", "/pipes/digest").body, nullptr, false);
  ASSERT_TRUE(listed.contains("data")) << listed.dump();
  EXPECT_EQ(listed["data"]["config"]["enabled"], false);

  // Installed again over itself, the pipe keeps the files the source does not have.
  std::ofstream(pipes / "digest" / "notes.txt") << "mine";
  std::ofstream(digest / "prompts" / "extra.md") << "newer";
  EXPECT_EQ(install(digest).status, 200u);
  EXPECT_EQ(glimmerbox::test::read_file(pipes / "digest" / "prompts" / "extra.md"), "newer");
  EXPECT_EQ(glimmerbox::test::read_file(pipes / "digest" / "notes.txt"), "mine");
}

}  // namespace
