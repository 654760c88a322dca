#include "glimmerbox/app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glimmerbox/app/tray_menu.h"

namespace glimmerbox::app {
namespace {

TEST(CommandLine, HelpAndVersionAreAnsweredAndAnythingElseStartsOrIsRefused) {
  struct Case {
    std::vector<std::string> args;
    bool answered;
    int exit_code;
    std::string out_has;  // "" when nothing goes to standard output
    std::string err_has;  // "" when nothing goes to standard error
  };
  const std::string version = "glimmerbox " + std::string(kAppVersion) + "\n";
  const std::vector<Case> cases = {
      {{"/usr/bin/glimmerbox-app"}, false, 0, "", ""},
      {{"glimmerbox-app", "brindlewood://search?q=x"}, false, 0, "", ""},
      {{"glimmerbox-app", "--help"}, true, 0, "Usage: glimmerbox-app [OPTION]... [LINK]...", ""},
      {{"/usr/lib/glimmerbox/glimmerbox-app", "-h"}, true, 0, "Usage: glimmerbox-app ", ""},
      {{"glimmerbox-app", "--version"}, true, 0, version, ""},
      {{"glimmerbox-app", "-V", "--help"}, true, 0, version, ""},  // the first one asked wins
      {{"glimmerbox-app", "brindlewood://x", "--verbose"}, true, 2, "", "glimmerbox-app: unknown option '--verbose'\nUsage: "},
      {{"glimmerbox-app", "-x"}, true, 2, "", "unknown option '-x'"},
      // A desktop shortcut's command: handed to the running application, which shows the window.
      {{"glimmerbox-app", "--show", "search"}, false, 0, "", ""},
      {{"glimmerbox-app", "--show", "mail"}, true, 2, "", "--show takes one of timeline, search, chat, settings"},
      {{"glimmerbox-app", "--show"}, true, 2, "", "--show takes one of"},
      // After "--" every argument is the application's, even one that looks like an option.
      {{"glimmerbox-app", "--", "--help"}, false, 0, "", ""},
  };
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(c.args);
    const auto answer = answer_command_line(c.args);
    ASSERT_EQ(answer.has_value(), c.answered) << shown;
    if (!answer) continue;
    EXPECT_EQ(answer->exit_code, c.exit_code) << shown;
    if (c.out_has.empty()) {
      EXPECT_EQ(answer->out, "") << shown;
    } else {
      EXPECT_NE(answer->out.find(c.out_has), std::string::npos) << shown << "\n" << answer->out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(answer->err, "") << shown;
    } else {
      EXPECT_NE(answer->err.find(c.err_has), std::string::npos) << shown << "\n" << answer->err;
    }
  }
}

TEST(CommandLine, WindowToShowIsReadFromTheArgumentsAsAStartHandsThemOver) {
  EXPECT_EQ(window_to_show({"glimmerbox-app", "--show", "chat"}), "chat");
  EXPECT_EQ(window_to_show({"/usr/bin/brindlewood", "brindlewood://x", "--show", "settings"}), "settings");
  EXPECT_EQ(window_to_show({"glimmerbox-app", "--show", "mail"}), std::nullopt);
  EXPECT_EQ(window_to_show({"glimmerbox-app", "--", "--show", "search"}), std::nullopt);
  EXPECT_EQ(window_to_show({"--show", "search"}), std::nullopt);  // the program's own name is first
}

}  // namespace
}  // namespace glimmerbox::app
