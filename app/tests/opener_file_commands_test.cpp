// The opener and file commands through a page's call: text files are read and written only inside
// the data folder or at the AI tools' named configuration files, an address reaches the browser
// only for the allowed schemes, and a folder is handed to the desktop's file manager.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/service_commands.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OpenerFileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(bin_);
    add_opener_file_commands(dispatcher_, [this](const fs::path& folder) -> base::Result<void> {
      if (folder_manager_failure_) return base::fail(base::ErrorCode::kUnavailable, *folder_manager_failure_);
      shown_.push_back(folder.string());
      return {};
    });
    // The address opener lives with the sign-in commands; the pages reach both the same way.
    add_login_command(dispatcher_, [this](const std::string& url) -> base::Result<void> {
      opened_.push_back(url);
      return {};
    });
    dispatcher_.install();
    ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "home", .url = "app://localhost/home"}));
  }

  CommandAnswer call(const std::string& command, const Json& args) {
    return shell_.invoke("home", command, args.dump());
  }

  test::TempDir root_{"gb-opener"};
  fs::path data_ = root_.path() / "data";
  fs::path bin_ = root_.path() / "bin";
  test::ScopedEnv data_env_{"GLIMMERBOX_DATA_DIR", data_.string()};
  test::ScopedEnv home_env_{"HOME", root_.path().string()};
  std::vector<std::string> opened_;
  std::vector<std::string> shown_;  // folders handed to the file manager
  std::optional<std::string> folder_manager_failure_;
  base::Runtime runtime_;
  fakes::FakeShell shell_;
  CommandDispatcher dispatcher_{shell_, runtime_};
};

TEST_F(OpenerFileCommandsTest, TextFilesRoundTripInsideTheDataFolderAndTheNamedConfig) {
  const fs::path note = data_ / "pipes" / "new-pipe" / "pipe.md";
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", note.string()}, {"contents", "# hello\n"}}),
            CommandAnswer("null"));
  EXPECT_EQ(slurp(note), "# hello\n");
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", note.string()}}), CommandAnswer(R"("# hello\n")"));
  struct stat info{};
  ASSERT_EQ(::stat(note.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "files the pages write stay private to the user";

  // "~/" is the home folder: the AI tool's configuration file the connections section edits.
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", "~/.cursor/mcp.json"}, {"contents", "{}"}}),
            CommandAnswer("null"));
  EXPECT_EQ(slurp(root_.path() / ".cursor" / "mcp.json"), "{}");
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", "~/.cursor/mcp.json"}}), CommandAnswer(R"("{}")"));

  const auto missing = call("plugin:fs|read_text_file", {{"path", (data_ / "none.txt").string()}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to open file at path: ")) << missing.error();
}

TEST_F(OpenerFileCommandsTest, PathsOutsideTheScopeAreRefusedAndUntouched) {
  std::ofstream(root_.path() / "secret.txt") << "s";
  fs::create_directories(root_.path() / ".ssh");
  std::ofstream(root_.path() / ".ssh" / "id_ed25519") << "key";
  // A link inside the data folder that points out of it does not widen the scope.
  fs::create_directory_symlink(root_.path() / ".ssh", data_ / "link");
  const std::vector<std::string> outside = {
      (root_.path() / "secret.txt").string(), (data_ / ".." / "secret.txt").string(), "~/.ssh/id_ed25519",
      (data_ / "link" / "id_ed25519").string(), "~/.cursor/../secret.txt", "relative.txt", ""};
  for (const std::string& path : outside) {
    EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", path}}), CommandAnswer(std::unexpected("forbidden path: " + path)))
        << path;
    EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", path}, {"contents", "x"}}),
              CommandAnswer(std::unexpected("forbidden path: " + path)))
        << path;
  }
  EXPECT_EQ(slurp(root_.path() / "secret.txt"), "s");
  EXPECT_EQ(slurp(root_.path() / ".ssh" / "id_ed25519"), "key");
  EXPECT_FALSE(fs::exists(root_.path() / "relative.txt"));
}

TEST_F(OpenerFileCommandsTest, OpenUrlPassesOnlyTheAllowedSchemes) {
  for (const std::string url : {"https://example.org/pipes", "http://localhost:3030/health", "mailto:a@b.c"}) {
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}), CommandAnswer("null")) << url;
  }
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "ftp://x"}) {
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}), CommandAnswer(std::unexpected("url not allowed on the configured scope: " + url)))
        << url;
  }
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.org/pipes", "http://localhost:3030/health",
                                               "mailto:a@b.c"}));
}

TEST_F(OpenerFileCommandsTest, RevealHandsADataFolderToTheFileManager) {
  const fs::path pipes = data_ / "pipes";
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", pipes.string()}}), CommandAnswer("null"));
  EXPECT_TRUE(fs::is_directory(pipes)) << "a folder not made yet is made, so the file manager can show it";
  EXPECT_EQ(shown_, std::vector<std::string>{pipes.string()});

  shown_.clear();
  // The opener would open a file with its program (or run it), so only folders of the data
  // folder go to it; a link out of the data folder does not widen that, nor do the outside
  // files the file commands may read.
  std::ofstream(data_ / "run.sh") << "#!/bin/sh\n";
  fs::create_directories(root_.path() / "outside");
  fs::create_directory_symlink(root_.path() / "outside", data_ / "out-link");
  fs::create_directories(root_.path() / ".cursor");
  std::ofstream(root_.path() / ".cursor" / "mcp.json") << "{}";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/etc", "forbidden path: /etc"},
      {(data_ / ".." / "outside").string(), "forbidden path: " + (data_ / ".." / "outside").string()},
      {(data_ / "out-link").string(), "forbidden path: " + (data_ / "out-link").string()},
      {"~/.cursor/mcp.json", "forbidden path: ~/.cursor/mcp.json"},
      {"~", "forbidden path: ~"},
      {"", "forbidden path: "},
      {(data_ / "run.sh").string(), "not a folder: " + (data_ / "run.sh").string()},
  };
  for (const auto& [target, error] : refused) {
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", target}}), CommandAnswer(std::unexpected(error))) << target;
  }
  EXPECT_TRUE(shown_.empty()) << "a refused path never reaches the opener";
  EXPECT_FALSE(fs::exists(root_.path() / "outside" / "x"));

  // The data folder itself, as the logs button names it, is shown in its resolved form.
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", (data_ / "pipes" / "..").string()}}), CommandAnswer("null"));
  EXPECT_EQ(shown_, std::vector<std::string>{fs::canonical(data_).string()});

  // A desktop without a file manager: its sentence is the answer, not a silent success.
  folder_manager_failure_ = "No file manager is set up on this desktop to open folders. The folder is " + pipes.string();
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", pipes.string()}}), CommandAnswer(std::unexpected(*folder_manager_failure_)));
}

}  // namespace
}  // namespace glimmerbox::app
