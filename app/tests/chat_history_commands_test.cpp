#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fake_shell.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using HistoryJson = nlohmann::json;

class ChatHistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    add_chat_history_commands(dispatcher_);
    dispatcher_.install();
    ASSERT_TRUE(shell_.create_window({.label = "chat", .url = "app://localhost/chat"}));
  }
  CommandAnswer call(const char* name, const HistoryJson& args) { return shell_.invoke("chat", name, args.dump()); }

  test::TempDir data_{"gb-chats"};
  test::ScopedEnv data_dir_{"GLIMMERBOX_DATA_DIR", data_.path().string()};
  test::ScopedEnv home_{"HOME", data_.path().string()};
  test::ScopedEnv downloads_{"XDG_DOWNLOAD_DIR", (data_.path() / "dl").string()};
  fakes::FakeShell shell_;
  base::Runtime runtime_;
  CommandDispatcher dispatcher_{shell_, runtime_};
};

TEST_F(ChatHistoryCommands, WritesPrivateIndentedFilesListsThemAndSkipsBrokenOnes) {
  const HistoryJson record = {{"id", "c-1"}, {"title", "hi"}, {"messages", HistoryJson::array()}, {"updatedAt", 5}};
  ASSERT_TRUE(call("chat_history_write", {{"id", "c-1"}, {"conversation", record}}));
  const fs::path file = data_.path() / "chats" / "c-1.json";
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, record.dump(2));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(data_.path() / "chats" / "broken.json") << "{not json";
  std::ofstream(data_.path() / "chats" / "notes.txt") << "{}";
  const CommandAnswer list = call("chat_history_list", HistoryJson::object());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(HistoryJson::parse(*list), HistoryJson::array({record}));
  EXPECT_EQ(HistoryJson::parse(*call("chat_history_read", {{"id", "c-1"}})), record);

  ASSERT_TRUE(call("chat_history_delete", {{"id", "c-1"}}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(call("chat_history_delete", {{"id", "c-1"}})) << "deleting a missing file is no failure";
}

TEST_F(ChatHistoryCommands, ListOfAMissingFolderIsEmpty) {
  EXPECT_EQ(call("chat_history_list", HistoryJson::object()), CommandAnswer("[]"));
}

TEST_F(ChatHistoryCommands, IdsAndExportNamesCannotLeaveTheirFolders) {
  for (const char* id : {"../store", "a/b", "", ".."}) {
    for (const char* cmd : {"chat_history_read", "chat_history_delete"}) {
      const CommandAnswer answer = call(cmd, {{"id", id}});
      ASSERT_FALSE(answer) << cmd << " " << id;
      EXPECT_NE(answer.error().find("not a conversation id"), std::string::npos) << answer.error();
    }
    EXPECT_FALSE(call("chat_history_write", {{"id", id}, {"conversation", HistoryJson::object()}}));
  }
  for (const char* name : {"../x.md", "/tmp/x.md", "x.sh", ".md"}) {
    const CommandAnswer answer = call("chat_export_markdown", {{"fileName", name}, {"text", "t"}});
    ASSERT_FALSE(answer) << name;
    EXPECT_NE(answer.error().find("not a plain .md file name"), std::string::npos) << answer.error();
  }
  fs::create_directories(data_.path() / "dl");
  const CommandAnswer saved = call("chat_export_markdown", {{"fileName", "glimmerbox-chat-1.md"}, {"text", "### **User**"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(HistoryJson::parse(*saved), (data_.path() / "dl" / "glimmerbox-chat-1.md").string());
  const CommandAnswer again = call("chat_export_markdown", {{"fileName", "glimmerbox-chat-1.md"}, {"text", "other"}});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("file exists"), std::string::npos);

  // A code block saved under the name the user typed: any plain name, the same folder rules.
  for (const char* name : {"../x.sh", "/tmp/x.py", ".bashrc", ""}) {
    const CommandAnswer answer = call("save_text_to_downloads", {{"fileName", name}, {"text", "t"}});
    ASSERT_FALSE(answer) << name;
    EXPECT_NE(answer.error().find("not a plain file name"), std::string::npos) << answer.error();
  }
  const CommandAnswer code = call("save_text_to_downloads", {{"fileName", "file-abc.py"}, {"text", "print(1)\n"}});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(test::read_file(data_.path() / "dl" / "file-abc.py"), "print(1)\n");
  EXPECT_FALSE(call("save_text_to_downloads", {{"fileName", "file-abc.py"}, {"text", "other"}}));
}

}  // namespace
}  // namespace glimmerbox::app
