// The listener's rules for keys, clicks, movement and the clipboard, driven with a test clock.

#include "glimmerbox/a11y/input_processor.h"

#include <gtest/gtest.h>

#include <vector>

namespace glimmerbox::a11y {
namespace {

using namespace std::chrono_literals;
using Clock = InputProcessor::Clock;

constexpr std::uint16_t kBackspace = 8;
constexpr std::uint16_t kTab = 9;
constexpr std::uint16_t kLeft = 37;

class InputProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_->app_name = "editor";
    shared_->window_title = "notes.txt";
    shared_->focused = FocusedElement{ElementContext{std::nullopt, "Edit", "Name", std::nullopt, std::nullopt, std::nullopt}, false};
    make();
  }

  void make(std::size_t capacity = 1000) {
    auto [tx, rx] = base::make_channel<UiEvent>(capacity);
    rx_.emplace(std::move(rx));
    processor_.emplace(config_, shared_, std::move(tx), feed_, start_, [this] { return clipboard_; });
  }

  void key(std::uint16_t code, std::uint8_t modifiers = 0, bool caps = false) {
    processor_->on_input(RawKeyDown{code, modifiers, caps}, now_);
  }
  void type(std::string_view letters) {
    for (char c : letters) key(static_cast<std::uint16_t>(std::toupper(static_cast<unsigned char>(c))));
  }
  void advance(std::chrono::milliseconds d) {
    now_ += d;
    processor_->tick(now_);
  }

  std::vector<UiEvent> drain() {
    std::vector<UiEvent> out;
    while (auto e = rx_->try_recv()) {
      if (!*e) break;
      out.push_back(std::move(**e));
    }
    return out;
  }

  // The typed text emitted, after the flush delay.
  std::vector<std::string> texts() {
    advance(std::chrono::milliseconds(config_.text_flush_ms));
    std::vector<std::string> out;
    for (const UiEvent& e : drain()) {
      if (const auto* t = std::get_if<UiText>(&e.data)) out.push_back(t->content);
    }
    return out;
  }

  UiCaptureConfig config_;
  std::shared_ptr<CaptureSharedState> shared_ = std::make_shared<CaptureSharedState>();
  std::shared_ptr<screen::ActivityFeed> feed_ = screen::ActivityFeed::create();
  Clock::time_point start_ = Clock::time_point{} + 1h;
  Clock::time_point now_ = start_;
  std::optional<std::string> clipboard_;
  std::optional<base::Receiver<UiEvent>> rx_;
  std::optional<InputProcessor> processor_;
};

TEST(KeyToCharTest, UsLayoutColumns) {
  EXPECT_EQ(key_to_char('A', false, false), 'a');
  EXPECT_EQ(key_to_char('A', true, false), 'A');
  EXPECT_EQ(key_to_char('1', false, true), '!');  // Caps Lock shifts digits too
  EXPECT_EQ(key_to_char('0', true, true), ')');
  EXPECT_EQ(key_to_char(222, true, false), '"');
  EXPECT_EQ(key_to_char(13, false, false), '\n');
  EXPECT_EQ(key_to_char(kLeft, false, false), std::nullopt);
  EXPECT_EQ(key_to_char(96, false, false), std::nullopt);  // numeric keypad
}

TEST_F(InputProcessorTest, AggregatesTypedTextUntilAPause) {
  type("hello");
  key(kBackspace);
  advance(299ms);
  type("p");
  EXPECT_TRUE(drain().empty());  // no 300 ms pause yet
  advance(300ms);
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& text = std::get<UiText>(events[0].data);
  EXPECT_EQ(text.content, "hellp");
  EXPECT_EQ(text.char_count, 5u);
  EXPECT_FALSE(events[0].app_name.has_value());
  EXPECT_FALSE(events[0].element.has_value());
  EXPECT_EQ(events[0].relative_ms, 599u);
}

TEST_F(InputProcessorTest, ModifierRules) {
  clipboard_ = "copied text";
  key('C', kModCtrl);
  key('A', kModAlt);    // Alt alone still types
  key('E', kModWin);    // Win+E is a shortcut
  key(kLeft);           // no character, keystrokes off: nothing
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<UiClipboard>(events[0].data), (UiClipboard{"copied text", 'c'}));
  EXPECT_EQ(events[0].app_name, "editor");
  EXPECT_EQ(std::get<UiKey>(events[1].data), (UiKey{'E', kModWin}));
  EXPECT_EQ(texts(), std::vector<std::string>{"a"});
  EXPECT_NE(feed_->last_key_down_ms(), 0u);

  config_.capture_clipboard = false;
  make();
  key('C', kModCtrl);
  const auto off = drain();
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(std::get<UiKey>(off[0].data), (UiKey{67, 2}));
}

TEST_F(InputProcessorTest, ClipboardContentIsRedacted) {
  clipboard_ = "mail ada@example.com now";
  key('V', kModCtrl);
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& clip = std::get<UiClipboard>(events[0].data);
  EXPECT_EQ(clip.operation, 'v');
  ASSERT_TRUE(clip.content.has_value());
  EXPECT_EQ(clip.content->find("ada@example.com"), std::string::npos) << *clip.content;
}

TEST_F(InputProcessorTest, NothingFromExcludedAppsOrPasswordFields) {
  shared_->app_name = "KeePassXC";
  type("secret");
  key('V', kModCtrl);
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(drain().empty());
  EXPECT_NE(feed_->last_key_down_ms(), 0u);  // typing still counts as activity

  shared_->app_name = "browser";
  shared_->set_focused(FocusedElement{ElementContext{std::nullopt, "Edit", "Password", std::nullopt, std::nullopt, std::nullopt}, true});
  type("hunter");
  key('V', kModCtrl);
  key('E', kModWin);
  EXPECT_TRUE(texts().empty());

  shared_->set_focused(FocusedElement{ElementContext{std::nullopt, "Edit", "User", std::nullopt, std::nullopt, std::nullopt}, false});
  type("ada");
  EXPECT_EQ(texts(), std::vector<std::string>{"ada"});
}

TEST_F(InputProcessorTest, TypedTextIsDroppedWhileFocusIsUnknown) {
  shared_->focused.reset();
  type("maybe");
  EXPECT_TRUE(texts().empty());
}

// The focus report of a click arrives after the click: keys typed in between must be judged
// against the field the click focused, not the one before.
TEST_F(InputProcessorTest, KeysAfterAClickWaitForTheFocusReport) {
  processor_->on_input(RawButtonDown{10, 20, 0, 0}, now_);
  type("pw");
  EXPECT_TRUE(processor_->holding_keys());
  now_ += 20ms;
  shared_->set_focused(FocusedElement{ElementContext{std::nullopt, "Edit", "Password", std::nullopt, std::nullopt, std::nullopt}, true});
  advance(1ms);
  EXPECT_FALSE(processor_->holding_keys());
  EXPECT_TRUE(texts().empty());

  // Tab moves the focus the same way; without a report the keys go on after the settle time.
  shared_->set_focused(FocusedElement{ElementContext{std::nullopt, "Edit", "User", std::nullopt, std::nullopt, std::nullopt}, false});
  key(kTab);
  type("ok");
  advance(InputProcessor::kFocusSettle);
  EXPECT_EQ(texts(), std::vector<std::string>{"\tok"});
}

TEST_F(InputProcessorTest, MouseRules) {
  config_.capture_mouse_moves = true;
  config_.capture_scroll = true;
  make();
  processor_->on_input(RawMotion{10, 10}, now_);  // exactly 10 px: nothing
  processor_->on_input(RawMotion{11, 0}, now_);   // 11 px on one axis
  processor_->on_input(RawMotion{15, 5}, now_);   // within 10 px of the new position
  processor_->on_input(RawButtonDown{5, 6, 3, kModShift}, now_);  // a fourth or fifth button
  processor_->on_input(RawWheel{5, 6, -120}, now_);
  const auto events = drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<UiMove>(events[0].data), (UiMove{11, 0}));
  EXPECT_EQ(std::get<UiClick>(events[1].data), (UiClick{5, 6, 0, 1, kModShift}));
  ASSERT_TRUE(events[1].element.has_value());
  EXPECT_EQ(events[1].element->name, "Name");
  EXPECT_EQ(std::get<UiScroll>(events[2].data), (UiScroll{5, 6, 0, -120}));
  ASSERT_EQ(shared_->pending_clicks.size(), 1u);
  EXPECT_EQ(shared_->pending_clicks[0].x, 5);
}

TEST_F(InputProcessorTest, AFullChannelDropsWithoutBlocking) {
  make(2);
  for (int i = 0; i < 10; ++i) processor_->on_input(RawButtonDown{i, i, 0, 0}, now_);
  EXPECT_EQ(drain().size(), 2u);
}

}  // namespace
}  // namespace glimmerbox::a11y
