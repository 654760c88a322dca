// Installing pipes through the engine as a user starts it (the harness). From a folder: one that
// holds the data folder (its parent, the data folder itself), has no pipe.md or is too large is
// refused with 400 before anything is copied, a copy that fails half-way leaves nothing in the
// pipes folder (and what one cut off by the end of the process left is cleared at the next
// start), and a real pipe folder is installed, switched off, with its files. Against what a
// pipe's agent (working in its pipe's folder) can plant: no rewrite of a pipe.md, no text
// install and no store install writes through a link; names of the install's staging folders
// are refused; installs of one name at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/test/loopback_http_server.h"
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
  // What an install cut off by the end of an earlier process left: cleared at the start.
  fs::create_directories(data / "pipes" / ".install-Ab12Cd" / "half");
  std::ofstream(data / "pipes" / ".install-Ab12Cd" / "half" / "pipe.md") << "---\n";
  EngineHarness harness(data, {"--disable-vision", "--disable-audio"}, {{"GLIMMERBOX_API_BASE_URL", "http://127.0.0.1:9"}});
  const auto install = [&](const fs::path& source) {
    auto reply = http_request(harness.port(), "POST", "/pipes/install", Json{{"source", source.string()}}.dump(),
                              {{"Content-Type", "application/json"}});
    harness.drain();
    return reply;
  };
  const fs::path pipes = data / "pipes";
  ASSERT_TRUE(fs::is_directory(pipes));
  EXPECT_FALSE(fs::exists(pipes / ".install-Ab12Cd"));

  const fs::path empty = dir.path() / "notes";
  fs::create_directories(empty / "sub");
  std::ofstream(empty / "sub" / "a.txt") << "a";
  // A pipe whose copy fails on its last entry: a link that leads out of the folder.
  const fs::path broken = dir.path() / "broken";
  fs::create_directories(broken / "big");
  std::ofstream(broken / "pipe.md") << "---\nschedule: manual\n---\nhi\n";
  for (int i = 0; i < 20; ++i) std::ofstream(broken / "big" / (std::to_string(i) + ".txt")) << std::string(4096, 'b');
  fs::create_symlink("/etc/hostname", broken / "zz-out");
  // A pipe folder larger than a pipe may be (sparse: it takes no room on the disk).
  const fs::path huge = dir.path() / "huge";
  fs::create_directories(huge);
  std::ofstream(huge / "pipe.md") << "---\nschedule: manual\n---\nhi\n";
  { std::ofstream(huge / "weights.bin"); }
  fs::resize_file(huge / "weights.bin", std::uintmax_t{300} << 20);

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
      {huge, 400, "refusing to install '" + huge.string() + "': the folder holds more than 268.4 MB, the most a pipe folder may hold"},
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
  EXPECT_FALSE(fs::exists(pipes / "huge"));

  // A real pipe folder: installed switched off, its files along, then loaded by the engine.
  const fs::path digest = dir.path() / "digest";
  fs::create_directories(digest / "prompts");
  std::ofstream(digest / "pipe.md") << "---\nschedule: every 1h\nenabled: true\n---\nSummarise.\n";
  std::ofstream(digest / "prompts" / "extra.md") << "more";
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

// What a pipe's agent can leave in its own folder, and in the pipes folder, before the engine
// rewrites or installs a pipe: a link at the old temporary name, a hard link at pipe.md, a link
// in place of a pipe's folder. None of them is written through; the outside files keep their
// content and no file appears outside.
TEST(PipeFilesE2e, NoRewriteOrInstallWritesThroughALinkAndInstallsOfOneNameTakeTurns) {
  glimmerbox::test::TempDir dir("gb-pipe-links");
  const fs::path data = dir.path() / "data";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(data);
  fs::create_directories(outside);
  const fs::path victim = outside / "victim.txt";
  const std::string victim_text = "---\nschedule: manual\n---\nthe user's own notes\n";
  std::ofstream(victim) << victim_text;
  // The registry: a store entry that is a pipe.md text, and a download that answers slowly.
  std::atomic<int> slow_downloads{0};
  glimmerbox::test::LoopbackHttpServer registry(
      [&](const glimmerbox::test::ReceivedRequest& request, glimmerbox::test::LoopbackHttpServer::Connection& c) {
        if (request.target == "/api/pipes/store/p3") return c.respond(200, R"({"source_md":"---\nschedule: manual\n---\nstore\n"})");
        if (request.target == "/api/pipes/store/.install-x") return c.respond(200, R"({"source_md":"---\nschedule: manual\n---\nx\n"})");
        if (request.target == "/slow/p4.md") {
          ++slow_downloads;
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          return c.respond(200, "---\nschedule: manual\n---\nslow\n");
        }
        c.respond(200, R"({"ok":true})");
      });
  EngineHarness harness(data, {"--disable-vision", "--disable-audio"},
                        {{"GLIMMERBOX_API_BASE_URL", registry.url("")}});
  const fs::path pipes = data / "pipes";
  const auto post = [&](const std::string& target, const Json& body) {
    auto reply = http_request(harness.port(), "POST", target, body.dump(), {{"Content-Type", "application/json"}});
    harness.drain();
    return reply;
  };
  const auto source_file = [&](const std::string& name, const std::string& text) {
    const fs::path file = dir.path() / "sources" / (name + ".md");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file.string();
  };
  ASSERT_EQ(post("/pipes/install", {{"source", source_file("p1", "---\nschedule: manual\n---\nfirst\n")}}).status, 200u);

  // pipe.md.tmp a link to the outside file; pipe.md itself a hard link to another outside file.
  fs::create_symlink(victim, pipes / "p1" / "pipe.md.tmp");
  const fs::path victim2 = outside / "victim2.md";
  std::ofstream(victim2) << victim_text;
  fs::remove(pipes / "p1" / "pipe.md");
  fs::create_hard_link(victim2, pipes / "p1" / "pipe.md");
  EXPECT_EQ(post("/pipes/p1/enable", {{"enabled", true}}).body, R"({"success":true})");
  EXPECT_EQ(post("/pipes/p1/config", {{"schedule", "every 2h"}}).body, R"({"success":true})");
  EXPECT_EQ(post("/pipes/install", {{"source", source_file("p1", "---\nschedule: manual\n---\nagain\n")}}).status, 200u);
  EXPECT_EQ(glimmerbox::test::read_file(victim), victim_text);
  EXPECT_EQ(glimmerbox::test::read_file(victim2), victim_text);
  EXPECT_NE(glimmerbox::test::read_file(pipes / "p1" / "pipe.md").find("again"), std::string::npos);

  // A pipe's folder replaced by a link to the outside folder: a text install and a store
  // install make the pipe a folder of its own; the outside folder gets nothing.
  fs::create_directory_symlink(outside, pipes / "p2");
  fs::create_directory_symlink(outside, pipes / "p3");
  EXPECT_EQ(post("/pipes/install", {{"source", source_file("p2", "---\nschedule: manual\n---\ntext\n")}}).body,
            R"({"name":"p2","success":true})");
  EXPECT_EQ(post("/pipes/store/install", {{"slug", "p3"}}).body, R"({"name":"p3","slug":"p3","success":true})");
  for (const char* name : {"p2", "p3"}) {
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(pipes / name))) << name;
    EXPECT_TRUE(fs::is_regular_file(pipes / name / "pipe.md")) << name;
  }
  EXPECT_EQ(entries(outside), (std::set<std::string>{"victim.txt", "victim2.md"}));

  // The staging folders' prefix is no pipe name.
  const auto staged = post("/pipes/install", {{"source", source_file(".install-abc", "---\nschedule: manual\n---\nx\n")}});
  EXPECT_EQ(staged.status, 400u);
  EXPECT_EQ(staged.body, R"({"error":"invalid pipe name '.install-abc'"})");
  EXPECT_EQ(post("/pipes/store/install", {{"slug", ".install-x"}}).body,
            R"({"error":"failed to install pipe: invalid pipe name '.install-x'"})");
  EXPECT_FALSE(fs::exists(pipes / ".install-abc"));
  EXPECT_FALSE(fs::exists(pipes / ".install-x"));

  // Ten installs of one name at once: the first is installed, the others are refused while it
  // runs (its download takes 1.5 s), and the pipe holds the first one's text.
  std::vector<unsigned> statuses(10);
  std::vector<std::thread> installs;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    installs.emplace_back([&, i] {
      statuses[i] = http_request(harness.port(), "POST", "/pipes/install",
                                 Json{{"source", registry.url("/slow/p4.md")}}.dump(),
                                 {{"Content-Type", "application/json"}})
                        .status;
    });
  }
  for (auto& t : installs) t.join();
  harness.drain();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409u), 9);
  EXPECT_EQ(slow_downloads.load(), 1);
  EXPECT_NE(glimmerbox::test::read_file(pipes / "p4" / "pipe.md").find("slow"), std::string::npos);
}

}  // namespace
