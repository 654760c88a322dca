// The four capture threads wired together on fake platforms: the foreground watcher's events,
// clicks resolved by the worker and forwarded, typed text, and a prompt stop.

#include "glimmerbox/a11y/ui_event_capture.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_accessibility_platform.h"
#include "fake_input_platform.h"

namespace glimmerbox::a11y {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccessibilityPlatform;
using testing::FakeInputPlatform;

// Events until `done` says enough, or 5 s.
template <class Pred>
std::vector<UiEvent> collect(base::Receiver<UiEvent>& rx, Pred done) {
  std::vector<UiEvent> out;
  const auto deadline = base::deadline_after(5s);
  while (!done(out)) {
    auto next = rx.recv_blocking(deadline);
    if (!next || !*next) break;
    out.push_back(std::move(**next));
  }
  return out;
}

template <class T>
std::size_t count_of(const std::vector<UiEvent>& events) {
  std::size_t n = 0;
  for (const UiEvent& e : events) n += std::holds_alternative<T>(e.data);
  return n;
}

TEST(UiEventCaptureTest, WatcherListenerWorkerAndForwarderWorkTogether) {
  auto input = std::make_unique<FakeInputPlatform>();
  auto accessibility = std::make_unique<FakeAccessibilityPlatform>();
  FakeInputPlatform& in = *input;
  FakeAccessibilityPlatform& ax = *accessibility;
  in.set_app_name(10, "editor");
  ax.set_app_name(10, "editor");
  in.set_foreground(WindowRef{1, 10, "notes.txt"});
  ax.set_foreground(WindowRef{1, 10, "notes.txt"});
  ax.set_tree(1, testing::make_node("Window", "notes.txt"));
  ElementContext field;
  field.role = "Edit";
  field.name = "Body";
  ax.set_focused(1, FocusedElement{field, false});
  ElementContext button;
  button.role = "Button";
  button.name = "Save";
  ax.set_element_at(40, 50, button);

  UiCaptureConfig config;
  config.capture_window_focus = true;
  auto feed = screen::ActivityFeed::create();
  auto handle = start_ui_event_capture(config, feed, {std::move(input), std::move(accessibility)});
  ASSERT_TRUE(handle.has_value()) << handle.error().message;

  // The first window: an application switch and a window focus.
  auto first = collect(handle->events(), [](const auto& v) { return v.size() >= 2; });
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(std::get<UiAppSwitch>(first[0].data), (UiAppSwitch{"editor", 10}));
  EXPECT_EQ(std::get<UiWindowFocus>(first[1].data), (UiWindowFocus{"editor", "notes.txt"}));

  // Another window of the same application with the same title: a switch, no focus event.
  in.set_foreground(WindowRef{2, 10, "notes.txt"});
  auto second = collect(handle->events(), [](const auto& v) { return v.size() >= 1; });
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UiAppSwitch>(second[0].data));

  // The worker's first tree: it reports the focused field right after, and typed text needs a
  // known focus target.
  auto tree = handle->trees().recv_blocking(base::deadline_after(5s));
  ASSERT_TRUE(tree && *tree);
  EXPECT_EQ((*tree)->app_name, "editor");
  in.push(RawButtonDown{40, 50, 0, 0});
  for (char c : std::string("HI")) in.push(RawKeyDown{static_cast<std::uint16_t>(c), 0, false});
  auto rest = collect(handle->events(), [](const auto& v) {
    return count_of<UiText>(v) >= 1 && count_of<UiClick>(v) >= 2;
  });
  ASSERT_EQ(count_of<UiClick>(rest), 2u);
  bool saw_forwarded = false;
  for (const UiEvent& e : rest) {
    if (const auto* click = std::get_if<UiClick>(&e.data); click && click->click_count == 0) {
      saw_forwarded = true;
      ASSERT_TRUE(e.element.has_value());
      EXPECT_EQ(e.element->name, "Save");
      EXPECT_EQ(e.relative_ms, 0u);
    }
    if (const auto* text = std::get_if<UiText>(&e.data)) {
      EXPECT_EQ(text->content, "hi");
    }
  }
  EXPECT_TRUE(saw_forwarded);
  EXPECT_NE(feed->last_key_down_ms(), 0u);

  const auto before = std::chrono::steady_clock::now();
  handle->request_stop();
  handle->join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace glimmerbox::a11y
