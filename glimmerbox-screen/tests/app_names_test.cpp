#include "glimmerbox/screen/app_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/screen/window_source.h"

namespace glimmerbox::screen {
namespace {

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A fake /proc entry: exe symlink (optional) and comm.
void fake_process(const std::filesystem::path& proc, int pid, std::string exe, std::string comm) {
  const auto dir = proc / std::to_string(pid);
  std::filesystem::create_directories(dir);
  if (!exe.empty()) std::filesystem::create_symlink(exe, dir / "exe");
  write(dir / "comm", comm + "\n");
}

TEST(AppNameResolver, DesktopEntryThenExecutableThenCommandName) {
  test::TempDir root("gb-apps");
  const auto user = root.path() / "user", system = root.path() / "system", proc = root.path() / "proc";
  write(system / "applications/org.mozilla.firefox.desktop",
        "[Desktop Entry]\nName=Firefox Web Browser\nExec=/usr/lib/firefox/firefox %u\nStartupWMClass=firefox\n"
        "[Desktop Action new]\nName=New Window\n");
  write(system / "applications/editor.desktop", "[Desktop Entry]\nName=Text Editor\nExec=env GTK_DEBUG=1 gedit %U\n");
  // The user's copy of the same file hides the system one.
  write(user / "applications/editor.desktop", "[Desktop Entry]\nName=My Editor\nExec=gedit\n");
  write(system / "applications/hidden.desktop", "[Desktop Entry]\nName=Hidden\nExec=hidden\nHidden=true\n");
  fake_process(proc, 10, "/usr/bin/gedit", "gedit");
  fake_process(proc, 11, "/opt/tool/bin/mytool (deleted)", "mytool");
  fake_process(proc, 12, "", "kworker");
  fake_process(proc, 13, "/usr/bin/hidden", "hidden");

  AppNameResolver resolver(AppNameOptions{{user, system}, proc});
  EXPECT_EQ(resolver.app_name_for_pid(99, "Firefox", "Navigator"), "Firefox Web Browser");  // by WM_CLASS
  EXPECT_EQ(resolver.app_name_for_pid(10), "My Editor");                                     // by Exec
  EXPECT_EQ(resolver.app_name_for_pid(11), "mytool");                                        // executable name
  EXPECT_EQ(resolver.app_name_for_pid(12), "kworker");                                       // comm
  EXPECT_EQ(resolver.app_name_for_pid(13), "hidden");
  EXPECT_FALSE(resolver.app_name_for_pid(77));
  // The real /proc: this test's own executable.
  AppNameResolver real(AppNameOptions{{}, "/proc"});
  EXPECT_EQ(real.app_name_for_pid(::getpid()), std::filesystem::read_symlink("/proc/self/exe").filename().string());
}

TEST(AppNameResolver, WindowsAreNamedByEntryThenClassThenProcess) {
  test::TempDir root("gb-apps");
  const auto share = root.path() / "share", proc = root.path() / "proc";
  write(share / "applications/xterm.desktop", "[Desktop Entry]\nName=XTerm\nExec=xterm\nStartupWMClass=XTerm\n");
  write(share / "applications/viewer.desktop", "[Desktop Entry]\nName=Ledger Viewer\nExec=/opt/viewer/bin/viewer\n");
  fake_process(proc, 20, "/opt/viewer/bin/viewer", "viewer");
  fake_process(proc, 21, "/usr/bin/gnome-calculator", "gnome-calculato");
  const AppNameResolver resolver(AppNameOptions{{share}, proc});
  struct Case {
    FocusedWindow window;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{1, "t", std::nullopt, "xterm", "XTerm"}, "XTerm"},              // entry by class
      {{1, "t", 20, "viewer", "Viewer"}, "Ledger Viewer"},              // entry by executable
      {{1, "t", 21, "gnome-calculator", "Gnome-calculator"}, "Gnome-calculator"},  // the class itself
      {{1, "t", 21, "calc", ""}, "calc"},                              // the instance
      {{1, "t", 21, "", ""}, "gnome-calculator"},                      // the executable
      {{1, "t", std::nullopt, "", ""}, std::nullopt},                  // nothing names it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolver.app_name_for_window(c.window), c.name) << c.window.wm_instance << "/" << c.window.wm_class;
  }
}

TEST(MonitorRectFor, LargestOverlapElseNearest) {
  const std::vector<WindowRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}, {0, 0, 0, 0}};
  EXPECT_EQ(monitor_rect_for({1800, 100, 400, 300}, monitors), (WindowRect{1920, 0, 1280, 1024}));
  EXPECT_EQ(monitor_rect_for({100, 100, 400, 300}, monitors), (WindowRect{0, 0, 1920, 1080}));
  EXPECT_EQ(monitor_rect_for({-900, 2000, 100, 100}, monitors), (WindowRect{0, 0, 1920, 1080}));
  EXPECT_FALSE(monitor_rect_for({0, 0, 10, 10}, {{0, 0, 0, 0}}));
}

}  // namespace
}  // namespace glimmerbox::screen
