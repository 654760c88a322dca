// The permission table of the plugin commands and the narrowed scopes, as a page meets them
// through the dispatcher.

#include <gtest/gtest.h>

#include <fstream>

#include "fake_shell.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/command_permissions.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

TEST(CommandPermissions, RefusedPluginCommandsNeverReachABody) {
  fakes::FakeShell shell;
  base::Runtime runtime;
  CommandDispatcher dispatcher(shell, runtime);
  int ran = 0;
  for (const char* name : {"plugin:window|show", "plugin:app|version"}) {
    dispatcher.add(sync_command(name, [&ran](const CommandContext&) -> CommandResult {
      ++ran;
      return nlohmann::ordered_json("2.2.166");
    }));
  }
  dispatcher.install();
  ASSERT_TRUE(shell.create_window(WindowOptions{.label = "main", .url = "app://localhost/"}));
  ASSERT_TRUE(shell.create_window(WindowOptions{.label = "pipe-x", .url = "app://localhost/x"}));

  EXPECT_EQ(shell.invoke("main", "plugin:window|show"),
            CommandAnswer(std::unexpected(std::string("Command plugin:window|show not allowed by ACL"))));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(shell.invoke("pipe-x", "plugin:app|version"), CommandAnswer("\"2.2.166\""));
  EXPECT_EQ(ran, 1);
  // Admitted but not provided: the shell's own "not found"; unknown plugins are refused.
  EXPECT_EQ(shell.invoke("main", "plugin:store|get").error(), "Command plugin:store|get not found");
  EXPECT_EQ(shell.invoke("main", "plugin:nothing|x").error(), "Command plugin:nothing|x not allowed by ACL");
  // No program is run for a page: the shell plugin is refused before anything is looked up.
  EXPECT_EQ(shell.invoke("main", "plugin:shell|execute", R"({"program":"glimmerbox-pipe-list","args":[]})").error(),
            "Command plugin:shell|execute not allowed by ACL");

  // A window whose page left our pages gets no command, allowed or not.
  shell.navigate("main", "http://localhost:9999/");
  EXPECT_FALSE(shell.invoke("main", "plugin:app|version"));
  EXPECT_EQ(ran, 1);
}

TEST(CommandPermissions, TableAdmitsQueriesNotWindowControl) {
  for (const char* key : {"plugin:store|get", "plugin:window|close", "plugin:window|start_dragging",
                          "plugin:global-shortcut|register", "plugin:fs|read_text_file"}) {
    EXPECT_TRUE(plugin_command_allowed(key)) << key;
  }
  for (const char* key : {"plugin:window|show", "plugin:window|hide", "plugin:window|set_size",
                          "plugin:window|set_focus", "plugin:shell|execute", "plugin:shell|open", "plugin:shell|spawn",
                          "plugin:shell|kill", "plugin:shell|stdin_write",
                          "plugin:fs|rename", "plugin:fs|truncate", "plugin:store", "store|get", "plugin:|"}) {
    EXPECT_FALSE(plugin_command_allowed(key)) << key;
  }
}

TEST(CommandPermissions, FileAndOpenerScopes) {
  test::TempDir root;
  const std::filesystem::path data = root.path() / "data";
  const std::filesystem::path named = root.path() / "outside" / "mcp.json";
  std::filesystem::create_directories(data / "sub");
  std::filesystem::create_directories(named.parent_path());
  std::filesystem::create_symlink(root.path() / "outside", data / "link");
  EXPECT_TRUE(fs_path_allowed(data / "sub" / "new.txt", data, {named}));
  EXPECT_TRUE(fs_path_allowed(data / ".hidden", data, {named}));
  EXPECT_TRUE(fs_path_allowed(named, data, {named}));
  EXPECT_FALSE(fs_path_allowed(root.path() / "outside" / "other.json", data, {named}));
  EXPECT_FALSE(fs_path_allowed(data / ".." / "outside" / "other.json", data, {named}));
  EXPECT_FALSE(fs_path_allowed(data / "link" / "other.json", data, {named}));  // a link out is outside
  EXPECT_FALSE(fs_path_allowed(root.path() / "data-other" / "x", data, {named}));

  for (const char* url : {"https://example.org/a", "http://localhost:3030/", "mailto:a@b.c", "tel:+1",
                          "lmstudio://add_mcp?name=glimmerbox&config=e30="}) {
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  }
  for (const char* url : {"ftp://example.org", "file:///etc/passwd", "javascript:alert(1)", "obsidian://x", "lmstudio://other"}) {
    EXPECT_FALSE(opener_url_allowed(url)) << url;
  }
}

}  // namespace
}  // namespace glimmerbox::app
