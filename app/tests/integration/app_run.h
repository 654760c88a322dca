#pragma once
// Running the application as a user does, for the tests that watch its windows: the user's
// session exported to this process's environment (which the application's process inherits),
// the application forked with a probe script in its pages, its daily log, and a picture of the
// screen.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "glimmerbox/app/desktop_main.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "probed_pages.h"

namespace glimmerbox::app::integration {

// The data folder, runtime, XDG folders and home of a session under `root`, on `display`; the
// application's windows stay off the accessibility bus and render in software.
inline void export_user_session(const std::filesystem::path& root, const std::filesystem::path& data,
                                const std::string& display) {
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"DISPLAY", display},
           {"GLIMMERBOX_DATA_DIR", data.string()},
           {"XDG_RUNTIME_DIR", (root / "run").string()},
           {"XDG_DATA_HOME", (root / "share").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_CACHE_HOME", (root / "cache").string()},
           {"HOME", root.string()},
           {"NO_AT_BRIDGE", "1"},
           {"GLIMMERBOX_SOFTWARE_RENDERING", "1"},
       }) {
    ::setenv(name, value.c_str(), 1);
  }
}

// The application in a process of its own, its pages given `probe` and nothing else: the pages
// learn what the product tells them (where the engine listens, the companion's port).
inline pid_t start_app_with_probe(std::string probe) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    DesktopMainHooks hooks;
    hooks.wrap_pages = [probe](std::shared_ptr<AssetSource> pages) -> std::shared_ptr<AssetSource> {
      return std::make_shared<ProbedPages>(std::move(pages), probe);
    };
    ::_exit(run_desktop_app({"glimmerbox-app"}, hooks));
  }
  return pid;
}

// An application of the session exported under `root` that its desktop starts for links of
// `schemes` (x-scheme-handler/<scheme>, made the default in mimeapps.list): a desktop entry
// `id`.desktop named `name` whose program is the shell script `script` ("$1" the link).
inline void install_scheme_handler(const std::filesystem::path& root, const std::string& id, const std::string& name,
                                   const std::vector<std::string>& schemes, const std::string& script) {
  const std::filesystem::path program = root / id;
  std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::string types;
  std::string defaults;
  for (const std::string& scheme : schemes) {
    types += "x-scheme-handler/" + scheme + ";";
    defaults += "x-scheme-handler/" + scheme + "=" + id + ".desktop\n";
  }
  std::filesystem::create_directories(root / "share" / "applications");
  std::ofstream(root / "share" / "applications" / (id + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << program.string() << " %u\nMimeType=" << types << "\n";
  std::filesystem::create_directories(root / "config");
  const std::filesystem::path list = root / "config" / "mimeapps.list";
  const bool started = std::filesystem::exists(list);
  std::ofstream(list, std::ios::app) << (started ? "" : "[Default Applications]\n") << defaults;
}

// The session's default browser for web addresses: `name`, running `script`.
inline void install_default_browser(const std::filesystem::path& root, const std::string& name, const std::string& script) {
  install_scheme_handler(root, "test-browser", name, {"https", "http"}, script);
}

// Whether `done` became true within `limit`, asked every 100 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// What `command` (an X tool of the session: xprop, xdotool, xclip) printed; "" when it failed.
inline std::string command_output(std::vector<std::string> command) {
  auto out = base::run_process(base::ProcessOptions{.program = command.at(0),
                                                    .args = {command.begin() + 1, command.end()},
                                                    .stdout_mode = base::OutputMode::kPipe,
                                                    .stderr_mode = base::OutputMode::kPipe},
                               std::chrono::seconds(20));
  return out && out->status.success() ? out->out : std::string();
}

// openbox managing `display`, as a user's desktop, once it has taken the screen.
inline base::Result<base::Child> start_openbox(test::XvfbDisplay& display) {
  auto wm = display.spawn({"openbox", "--sm-disable"});
  if (!wm) return std::unexpected(wm.error());
  if (!eventually([] { return command_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
                  std::chrono::seconds(20))) {
    return base::fail(base::ErrorCode::kTimeout, "openbox did not start");
  }
  return std::move(*wm);
}

// The onboarding window's X id (its title is fixed), once it is there; "" after 30 s.
inline std::string onboarding_window_id() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto out = base::run_process(base::ProcessOptions{.program = "xdotool",
                                                      .args = {"search", "--name", "^欢迎使用青梧阁$"},
                                                      .stdout_mode = base::OutputMode::kPipe,
                                                      .stderr_mode = base::OutputMode::kPipe},
                                 std::chrono::seconds(20));
    if (out && out->status.success() && !out->out.empty()) return out->out.substr(0, out->out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

// Everything the application's daily log files in `data` hold so far.
inline std::string daily_log_text(const std::filesystem::path& data) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data, ec)) {
    if (entry.path().filename().string().starts_with("brindlewood.")) text += test::read_file(entry.path());
  }
  return text;
}

// What a page's probe logged after "probe: <start>" (the first such line), once the daily log of
// `data` has it.
inline std::optional<std::string> probe_line(const std::filesystem::path& data, std::string_view start,
                                             std::chrono::milliseconds limit) {
  const std::string marker = "[webview] probe: " + std::string(start);
  std::optional<std::string> line;
  (void)eventually([&] {
    const std::string text = daily_log_text(data);
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    const std::size_t from = at + marker.size();
    line = text.substr(from, text.find('\n', from) - from);
    return true;
  }, limit);
  return line;
}

// The whole screen of `display`, kept when GLIMMERBOX_E2E_ARTIFACTS names a folder.
inline void keep_screenshot(const std::string& display, const std::string& name) {
  const char* folder = std::getenv("GLIMMERBOX_E2E_ARTIFACTS");
  if (folder == nullptr || *folder == '\0') return;
  std::filesystem::create_directories(folder);
  (void)base::run_process(base::ProcessOptions{.program = "import",
                                               .args = {"-display", display, "-window", "root",
                                                        (std::filesystem::path(folder) / name).string()}},
                          std::chrono::seconds(30));
}

}  // namespace glimmerbox::app::integration
