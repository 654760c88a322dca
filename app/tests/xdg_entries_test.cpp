// The desktop entries are valid for desktop-file-validate and keep an awkward executable path
// as one argument.

#include <gtest/gtest.h>

#include "glimmerbox/app/xdg_entries.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

TEST(XdgEntries, BothEntriesValidateAndCarryTheQuotedExecutable) {
  GLIMMERBOX_REQUIRE_TOOL("desktop-file-validate");
  test::TempDir dir("gb-xdg");
  const std::filesystem::path exe = "/opt/My Apps/glimmer\"box$1";
  auto handler = install_link_handler(exe, dir.path() / "data");
  ASSERT_TRUE(handler) << handler.error().message;
  ASSERT_TRUE(set_start_at_login(true, exe, dir.path() / "config"));
  const auto autostart = dir.path() / "config" / "autostart" / "glimmerbox.desktop";

  for (const auto& entry : {*handler, autostart}) {
    base::ProcessOptions validate;
    validate.program = "desktop-file-validate";
    validate.args = {entry.string()};
    auto result = base::run_process(validate, std::chrono::seconds(20));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status.code, 0) << entry << ": " << result->out << result->err;
    EXPECT_TRUE(result->out.empty()) << result->out;  // no warnings either
  }
  const std::string text = test::read_file(*handler);
  EXPECT_NE(text.find(R"(Exec="/opt/My Apps/glimmer\\"box\\$1" %u)"), std::string::npos) << text;
  // A plain path stays bare (simple launchers do not unquote), a percent sign is doubled.
  EXPECT_EQ(desktop_exec_argument("/usr/lib/glimmerbox/glimmerbox-app"), "/usr/lib/glimmerbox/glimmerbox-app");
  EXPECT_EQ(desktop_exec_argument("/opt/100%/app"), "/opt/100%%/app");
  EXPECT_NE(text.find("MimeType=x-scheme-handler/brindlewood;"), std::string::npos);
  // Its actions bring the home window and its settings forward, where no tray can.
  EXPECT_NE(text.find("Actions=home;settings;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Action settings]\nName=Settings\nExec=\"/opt/My Apps/glimmer\\\\\"box\\\\$1\" "
                      "brindlewood://settings\n"),
            std::string::npos)
      << text;

  ASSERT_TRUE(set_start_at_login(false, exe, dir.path() / "config"));
  EXPECT_FALSE(std::filesystem::exists(autostart));
  EXPECT_TRUE(set_start_at_login(false, exe, dir.path() / "config")) << "removing twice is no error";
}

}  // namespace
}  // namespace glimmerbox::app
