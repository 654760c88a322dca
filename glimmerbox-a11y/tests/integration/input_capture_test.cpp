// UI-event capture on X11 and AT-SPI: typed text, clicks and the clipboard are recorded, and
// nothing typed into the password entry ever is.

#include <fstream>
#include <thread>

#include "desktop_session.h"
#include "glimmerbox/a11y/ui_event_capture.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::a11y {
namespace {

TEST_F(DesktopTest, CapturesInputButNeverPasswords) {
  UiCaptureConfig config;
  config.tree_capture_interval_ms = 200;
  auto feed = screen::ActivityFeed::create();
  auto handle = start_ui_event_capture(config, feed, make_default_ui_platforms());
  ASSERT_TRUE(handle.has_value()) << handle.error().message;

  auto tree = handle->trees().recv_blocking(base::deadline_after(15s));
  ASSERT_TRUE(tree && *tree) << "no accessibility tree from the worker";
  const UiaNode* plain = find_edit((*tree)->root, false);
  const UiaNode* secret = find_edit((*tree)->root, true);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(secret, nullptr);
  auto centre = [](const UiaNode* node) {
    return std::vector<std::string>{std::to_string(static_cast<int>(node->bounds->left + node->bounds->width / 2)),
                                    std::to_string(static_cast<int>(node->bounds->top + node->bounds->height / 2))};
  };
  auto click = [&](const UiaNode* node) {
    auto at = centre(node);
    xdotool({"mousemove", "--sync", at[0], at[1], "click", "1"});
    std::this_thread::sleep_for(300ms);  // let the focus report arrive, as a person would
  };

  // The input listener starts beside the accessibility worker, which can answer first on a
  // loaded machine: a click before it listens is not seen. Clicks on the plain field until one
  // is; what was captured until then is set aside.
  bool listening = false;
  for (int attempt = 0; attempt < 20 && !listening; ++attempt) {
    click(plain);
    while (auto e = handle->events().recv_blocking(base::deadline_after(500ms))) {
      if (!*e) break;
      const auto* c = std::get_if<UiClick>(&(**e).data);
      if (c && c->click_count == 1) {
        listening = true;
        break;
      }
    }
  }
  ASSERT_TRUE(listening) << "no click was captured";
  std::this_thread::sleep_for(600ms);  // apart from the next click, so that it is no double click

  click(plain);
  xdotool({"type", "--delay", "40", "alpha"});
  click(secret);
  xdotool({"type", "--delay", "40", "s3cret"});
  click(plain);
  xdotool({"type", "--delay", "40", "omega"});

  // The clipboard as another program sets it, then pasted into the plain field.
  test::TempDir dir;
  std::ofstream(dir.path() / "clip.txt") << "ledger clipboard text";
  base::ProcessOptions xclip;
  xclip.program = "xclip";
  xclip.args = {"-quiet", "-selection", "clipboard", "-i", (dir.path() / "clip.txt").string()};
  xclip.stdout_mode = base::OutputMode::kDiscard;
  xclip.stderr_mode = base::OutputMode::kDiscard;
  auto owner = base::spawn_process(xclip);
  ASSERT_TRUE(owner.has_value()) << owner.error().message;
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "ctrl+v"});
  std::this_thread::sleep_for(600ms);

  handle->request_stop();
  handle->join();
  std::vector<UiEvent> events;
  while (auto e = handle->events().try_recv()) {
    if (!*e) break;
    events.push_back(std::move(**e));
  }

  std::string typed;
  std::size_t clicks = 0;
  std::optional<UiClipboard> paste;
  for (const UiEvent& e : events) {
    if (const auto* t = std::get_if<UiText>(&e.data)) typed += t->content + "|";
    if (const auto* c = std::get_if<UiClick>(&e.data); c && c->click_count == 1) ++clicks;
    if (const auto* c = std::get_if<UiClipboard>(&e.data)) paste = *c;
    if (const auto* c = std::get_if<UiClipboard>(&e.data); c && c->content) {
      EXPECT_EQ(c->content->find("s3cret"), std::string::npos);
    }
  }
  EXPECT_NE(typed.find("alpha"), std::string::npos) << typed;
  EXPECT_NE(typed.find("omega"), std::string::npos) << typed;
  EXPECT_EQ(typed.find("s3cret"), std::string::npos) << typed;
  EXPECT_EQ(typed.find("cret"), std::string::npos) << typed;
  EXPECT_EQ(clicks, 3u);
  ASSERT_TRUE(paste.has_value());
  EXPECT_EQ(paste->operation, 'v');
  EXPECT_EQ(paste->content, "ledger clipboard text");
  EXPECT_NE(feed->last_key_down_ms(), 0u);
}

}  // namespace
}  // namespace glimmerbox::a11y
