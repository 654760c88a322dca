// The foreground watcher on X11 without a window manager: each switch between two windows is
// reported once, although the watcher only asks for the window in front after the display
// server told of a change.

#include <thread>

#include "desktop_session.h"
#include "glimmerbox/a11y/ui_event_capture.h"

namespace glimmerbox::a11y {
namespace {

constexpr const char* kSecondTitle = "Second Ledger Window";

TEST_F(DesktopTest, ReportsEverySwitchBetweenWindows) {
  base::ProcessOptions options;
  options.program = GLIMMERBOX_A11Y_TEST_WINDOW;
  options.args = {kSecondTitle};
  options.env_changes = {{"NO_AT_BRIDGE", "0"}};
  options.stderr_mode = base::OutputMode::kDiscard;
  options.new_process_group = true;
  auto second = base::spawn_process(options);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  auto ready = second->read_line(base::ChildStream::kStdout, base::deadline_after(20s));
  ASSERT_TRUE(ready && *ready) << "the second window did not start";
  const std::string found = output({"xdotool", "search", "--sync", "--name", kSecondTitle});
  const std::string second_id = found.substr(0, found.find('\n'));
  ASSERT_FALSE(second_id.empty());
  xdotool({"windowfocus", "--sync", window_id_});

  UiCaptureConfig config;
  config.capture_app_switch = true;
  config.capture_window_focus = true;
  auto handle = start_ui_event_capture(config, nullptr, make_default_ui_platforms());
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  std::this_thread::sleep_for(500ms);
  for (const std::string& id : {second_id, window_id_, second_id}) {
    xdotool({"windowfocus", "--sync", id});
    std::this_thread::sleep_for(500ms);
  }
  // Nothing changes from here on: no further event may appear.
  std::this_thread::sleep_for(1s);
  handle->request_stop();
  handle->join();

  std::vector<std::string> titles;
  std::size_t switches = 0;
  while (auto e = handle->events().try_recv()) {
    if (!*e) break;
    if (const auto* focus = std::get_if<UiWindowFocus>(&(**e).data)) titles.push_back(focus->title.value_or(""));
    if (std::holds_alternative<UiAppSwitch>((**e).data)) ++switches;
  }
  EXPECT_EQ(titles, (std::vector<std::string>{kTitle, kSecondTitle, kTitle, kSecondTitle}));
  EXPECT_EQ(switches, 4u);
}

}  // namespace
}  // namespace glimmerbox::a11y
