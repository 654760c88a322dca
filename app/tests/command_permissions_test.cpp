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

  // A window whose page left our pages gets no command, allowed or not.
  shell.navigate("main", "http://localhost:9999/");
  EXPECT_FALSE(shell.invoke("main", "plugin:app|version"));
  EXPECT_EQ(ran, 1);
}

TEST(CommandPermissions, TableAdmitsQueriesNotWindowControl) {
  for (const char* key : {"plugin:store|get", "plugin:window|close", "plugin:window|start_dragging",
                          "plugin:shell|execute", "plugin:global-shortcut|register", "plugin:fs|read_text_file"}) {
    EXPECT_TRUE(plugin_command_allowed(key)) << key;
  }
  for (const char* key : {"plugin:window|show", "plugin:window|hide", "plugin:window|set_size",
                          "plugin:window|set_focus", "plugin:shell|kill", "plugin:shell|stdin_write",
                          "plugin:fs|rename", "plugin:fs|truncate", "plugin:store", "store|get", "plugin:|"}) {
    EXPECT_FALSE(plugin_command_allowed(key)) << key;
  }
}

TEST(CommandPermissions, ShellExecuteKeepsOnlyValidatedPipeToolCommands) {
  auto enable = check_shell_execute("glimmerbox-pipe-enable", {"pipe", "enable", "my-pipe", "extra"}, true);
  ASSERT_TRUE(enable);
  EXPECT_EQ(enable->program, "glimmerbox");
  EXPECT_EQ(enable->args, (std::vector<std::string>{"pipe", "enable", "my-pipe"}));
  // Fixed texts are the entry's, whatever the page sent at their place.
  auto list = check_shell_execute("glimmerbox-pipe-list", {"rm", "-rf"}, true);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->args, (std::vector<std::string>{"pipe", "list", "--output", "json"}));
  EXPECT_TRUE(check_shell_execute("glimmerbox-pipe-update", {"pipe", "update", "p", R"({"a":1})"}, true));

  struct Refusal {
    std::string name;
    std::vector<std::string> args;
    bool sidecar;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"exec-sh", {"-c", "echo"}, false, "program not allowed on the configured shell scope: exec-sh"},
      {"open", {"-a", "x"}, false, "program not allowed on the configured shell scope: open"},
      {"cmd", {"/c", "start"}, false, "program not allowed on the configured shell scope: cmd"},
      {"glimmerbox", {"anything"}, true, "program not allowed on the configured shell scope: glimmerbox"},
      {"glimmerbox-pipe-enable", {"pipe", "enable"}, false,
       "program not allowed on the configured shell scope: glimmerbox-pipe-enable"},
      {"glimmerbox-pipe-enable", {"pipe", "enable"}, true,
       "Scoped command argument at position 2 must match regex validation \\S+ but it was not found"},
      {"glimmerbox-pipe-enable", {"pipe", "enable", "a b"}, true,
       "Scoped command argument at position 2 was found, but failed regex validation \\S+"},
      {"glimmerbox-pipe-update", {"pipe", "update", "p", "{\"a\":1"}, true,
       "Scoped command argument at position 3 was found, but failed regex validation \\{.*\\}"},
  };
  for (const Refusal& r : refusals) {
    auto checked = check_shell_execute(r.name, r.args, r.sidecar);
    ASSERT_FALSE(checked) << r.name;
    EXPECT_EQ(checked.error().message, r.message);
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

  for (const char* url : {"https://example.org/a", "http://localhost:3030/", "mailto:a@b.c", "tel:+1"}) {
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  }
  for (const char* url : {"ftp://example.org", "file:///etc/passwd", "javascript:alert(1)", "obsidian://x"}) {
    EXPECT_FALSE(opener_url_allowed(url)) << url;
  }
}

}  // namespace
}  // namespace glimmerbox::app
