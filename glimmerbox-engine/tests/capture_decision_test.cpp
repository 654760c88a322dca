// The capture decision: window filters, the duplicate-content rule, the trigger's own names and
// the lock-screen rules, on fake platform layers and a real database.

#include "glimmerbox/engine/capture/capture_decision.h"

#include <gtest/gtest.h>

#include "capture_support/capture_fixture.h"

namespace glimmerbox::engine::capture {
namespace {

using namespace std::chrono_literals;
using screen::CaptureTrigger;
using Kind = screen::CaptureTrigger::Kind;

class CaptureDecisionTest : public capture_test::CaptureFixture {
 protected:
  base::Result<CaptureOutcome> decide(CaptureTrigger trigger, std::optional<std::int64_t> last_hash = std::nullopt,
                                      std::chrono::nanoseconds since_last_write = {},
                                      MonitorCaptureContext c = {}) {
    if (!c.db) c = context();
    return runtime_.block_on(do_event_capture(std::move(c), std::move(trigger), last_hash, since_last_write));
  }
  static const CaptureStored* stored(const base::Result<CaptureOutcome>& r) {
    return r ? std::get_if<CaptureStored>(&*r) : nullptr;
  }
  static bool skipped(const base::Result<CaptureOutcome>& r) { return r && std::holds_alternative<CaptureSkipped>(*r); }
};

TEST(DuplicateContentRule, Table) {
  a11y::TreeSnapshot tree;
  tree.text = "same text";
  tree.content_hash = 42;
  a11y::TreeSnapshot empty_text = tree;
  empty_text.text.clear();
  a11y::TreeSnapshot zero_hash = tree;
  zero_hash.content_hash = 0;
  struct Case {
    const char* name;
    Kind trigger;
    std::chrono::nanoseconds since;
    const a11y::TreeSnapshot* tree;
    std::optional<std::int64_t> last;
    bool duplicate;
  };
  const Case cases[] = {
      {"click_same_hash_29_9s", Kind::kClick, 29900ms, &tree, 42, true},
      {"click_same_hash_30s", Kind::kClick, 30s, &tree, 42, false},
      {"idle_never", Kind::kIdle, 1s, &tree, 42, false},
      {"manual_never", Kind::kManual, 1s, &tree, 42, false},
      {"other_hash", Kind::kClick, 1s, &tree, 43, false},
      {"no_last_hash", Kind::kTypingPause, 1s, &tree, std::nullopt, false},
      {"empty_text", Kind::kClick, 1s, &empty_text, 0, false},
      {"zero_hash", Kind::kClick, 1s, &zero_hash, 0, false},
      {"no_tree", Kind::kClick, 1s, nullptr, 42, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_duplicate_content(c.trigger, c.since, c.tree, c.last), c.duplicate) << c.name;
  }
}

TEST(LockScreenNames, ExactMatchAfterLowerCasing) {
  EXPECT_TRUE(is_lock_screen_app("LoginWindow"));
  EXPECT_TRUE(is_lock_screen_app("lockscreen"));
  EXPECT_FALSE(is_lock_screen_app("loginwindow2"));
  EXPECT_FALSE(is_lock_screen_app("my lockscreen"));
}

TEST_F(CaptureDecisionTest, SharesOnlyAWalkBegunSinceTheDecisionOrJustBeforeAnIdleOne) {
  MonitorCaptureContext c = context();
  c.walks = std::make_shared<FocusedWindowWalks>(a11y_);
  auto first = decide(CaptureTrigger::of(Kind::kClick), std::nullopt, {}, c);
  ASSERT_NE(stored(first), nullptr);
  EXPECT_EQ(a11y_->tree_reads(), 1);
  // An idle frame a moment later takes that walk; a click walks again.
  auto idle = decide(CaptureTrigger::of(Kind::kIdle), std::nullopt, {}, c);
  ASSERT_NE(stored(idle), nullptr);
  EXPECT_TRUE(stored(idle)->timings.tree_walk_shared);
  EXPECT_EQ(stored(idle)->result.text, stored(first)->result.text);
  EXPECT_EQ(a11y_->tree_reads(), 1);
  auto click = decide(CaptureTrigger::of(Kind::kClick), std::nullopt, {}, c);
  ASSERT_NE(stored(click), nullptr);
  EXPECT_FALSE(stored(click)->timings.tree_walk_shared);
  EXPECT_EQ(a11y_->tree_reads(), 2);
  // Long after the walk, an idle frame walks again too.
  std::this_thread::sleep_for(300ms);
  auto later = decide(CaptureTrigger::of(Kind::kIdle), std::nullopt, {}, c);
  ASSERT_NE(stored(later), nullptr);
  EXPECT_EQ(a11y_->tree_reads(), 3);
}

TEST_F(CaptureDecisionTest, StoresAFrameFromTheTreeWithTheTriggerName) {
  auto r = decide(CaptureTrigger::of(Kind::kClick));
  const CaptureStored* s = stored(r);
  ASSERT_NE(s, nullptr) << (r ? "skipped" : r.error().message);
  EXPECT_EQ(s->result.capture_trigger, "click");
  EXPECT_EQ(s->result.text_source, "accessibility");
  EXPECT_EQ(s->result.app_name, "Editor");
  EXPECT_EQ(s->result.window_name, "Quarterly notes");
  EXPECT_EQ(s->image.width, 64u);
  EXPECT_EQ(ocr_->calls(), 0);
  EXPECT_EQ(scalar("SELECT device_name FROM frames WHERE id = " + std::to_string(s->result.frame_id)), "monitor_1");
}

TEST_F(CaptureDecisionTest, SameContentIsSkippedUnlessOldOrSwitched) {
  auto first = decide(CaptureTrigger::of(Kind::kClick));
  ASSERT_NE(stored(first), nullptr);
  const auto hash = stored(first)->result.content_hash;
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(skipped(decide(CaptureTrigger::of(Kind::kClick), hash)));
  EXPECT_NE(stored(decide(CaptureTrigger::of(Kind::kClick), hash, 31s)), nullptr);
  EXPECT_NE(stored(decide(CaptureTrigger::of(Kind::kIdle), hash)), nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames"), "3");
}

TEST_F(CaptureDecisionTest, TriggerNamesWinOverTheWalk) {
  auto r = decide(CaptureTrigger::app_switch("Mail"));
  ASSERT_NE(stored(r), nullptr);
  EXPECT_EQ(stored(r)->result.app_name, "Mail");
  EXPECT_EQ(stored(r)->result.window_name, "Quarterly notes");
  r = decide(CaptureTrigger::window_focus("Inbox"));
  ASSERT_NE(stored(r), nullptr);
  EXPECT_EQ(stored(r)->result.window_name, "Inbox");
  // An empty payload keeps what the walk found.
  r = decide(CaptureTrigger::app_switch(""));
  ASSERT_NE(stored(r), nullptr);
  EXPECT_EQ(stored(r)->result.app_name, "Editor");
}

TEST_F(CaptureDecisionTest, FilteredWindowIsSkippedWithItsScreenshot) {
  MonitorCaptureContext c = context();
  c.walker_config.ignored_windows = {"quarterly"};
  auto r = decide(CaptureTrigger::of(Kind::kClick), std::nullopt, {}, c);
  ASSERT_TRUE(skipped(r));
  EXPECT_EQ(std::get<CaptureSkipped>(*r).image.width, 64u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames"), "0");
}

// A window without an accessibility tree (a terminal, say) is named as the window system names
// it, and the window filters judge those names; a tree's own names and a trigger's still win.
TEST_F(CaptureDecisionTest, WindowWithoutATreeIsNamedByTheWindowSystem) {
  auto windows = std::make_shared<screen::testing::FakeWindowSource>();
  screen::FocusedWindow term{77, "ledger — notes", std::nullopt, "xterm", "XTerm"};
  windows->set_focused(std::optional<screen::FocusedWindow>(term));
  auto with_names = [&](std::vector<std::string> ignored = {}) {
    MonitorCaptureContext c = context();
    c.platform.windows = windows;
    c.platform.app_names = std::make_shared<const screen::AppNameResolver>(screen::AppNameOptions{{}, dir_ / "no-proc"});
    c.walker_config.ignored_windows = std::move(ignored);
    return c;
  };
  struct Case {
    const char* name;
    bool tree;                 // the accessibility walk finds a tree
    CaptureTrigger trigger;
    std::vector<std::string> ignored;
    std::optional<std::string> app, window;  // expected; both absent: skipped
  };
  const Case cases[] = {
      {"tree names win", true, CaptureTrigger::of(Kind::kClick), {}, "Editor", "Quarterly notes"},
      {"no tree: the class and the title", false, CaptureTrigger::of(Kind::kClick), {}, "XTerm", "ledger — notes"},
      {"no tree: the trigger's window name wins", false, CaptureTrigger::window_focus("Inbox"), {}, "XTerm", "Inbox"},
      {"no tree: ignored by title", false, CaptureTrigger::of(Kind::kClick), {"LEDGER"}, std::nullopt, std::nullopt},
      {"no tree: ignored by app", false, CaptureTrigger::of(Kind::kIdle), {"xterm"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tree) {
      show_window(10, "Editor", "Quarterly notes", std::string(150, 'q'));
    } else {
      a11y_->set_tree(10, std::nullopt);
    }
    auto r = decide(c.trigger, std::nullopt, {}, with_names(c.ignored));
    if (!c.app && !c.window) {
      EXPECT_TRUE(skipped(r));
      continue;
    }
    ASSERT_NE(stored(r), nullptr) << (r ? "skipped" : r.error().message);
    EXPECT_EQ(stored(r)->result.app_name, c.app);
    EXPECT_EQ(stored(r)->result.window_name, c.window);
  }
  // Without accessibility at all, and with nothing in front.
  MonitorCaptureContext no_a11y = with_names();
  no_a11y.platform.accessibility = nullptr;
  auto r = decide(CaptureTrigger::of(Kind::kClick), std::nullopt, {}, no_a11y);
  ASSERT_NE(stored(r), nullptr);
  EXPECT_EQ(stored(r)->result.app_name, "XTerm");
  windows->set_focused(std::optional<screen::FocusedWindow>());
  r = decide(CaptureTrigger::of(Kind::kClick), std::nullopt, {}, no_a11y);
  ASSERT_NE(stored(r), nullptr);
  EXPECT_FALSE(stored(r)->result.app_name);
  EXPECT_FALSE(stored(r)->result.window_name);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames WHERE app_name = 'XTerm' AND window_name = 'ledger — notes'"), "2");
}

TEST_F(CaptureDecisionTest, PagesAtAnIgnoredAddressAreNotStored) {
  // The browser's document names the page; an ignored address matches anywhere in it, in any case.
  const auto show_page = [&](const std::string& url) {
    a11y_->set_foreground(a11y::WindowRef{20, 120, "Browser"});
    a11y_->set_app_name(120, "browser");
    a11y_->set_tree(20, a11y::testing::make_node("Window", "Browser", std::nullopt,
                                                 {a11y::testing::make_node("Document", std::nullopt, url,
                                                                           {a11y::testing::make_node("Text", std::string(120, 'b'))})}));
  };
  MonitorCaptureContext c = context();
  c.ignored_urls = {"bank.example"};
  show_page("https://Online.BANK.example/accounts");
  EXPECT_TRUE(skipped(decide(CaptureTrigger::of(Kind::kClick), std::nullopt, {}, c)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames"), "0");
  show_page("https://news.example/bank-holidays");
  const auto r = decide(CaptureTrigger::of(Kind::kClick), std::nullopt, {}, c);
  ASSERT_NE(stored(r), nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames"), "1");
  EXPECT_TRUE(url_is_ignored("https://x.example/pay", {"pay"}));
  EXPECT_FALSE(url_is_ignored("https://x.example/pay", {}));
}

TEST_F(CaptureDecisionTest, LockScreenRules) {
  show_window(20, "LoginWindow", "Locked", "Enter password");
  EXPECT_TRUE(skipped(decide(CaptureTrigger::of(Kind::kIdle))));
  EXPECT_TRUE(screen::screen_locked().load());

  // Locked and no window found: skipped.
  a11y_->set_foreground(std::nullopt);
  EXPECT_TRUE(skipped(decide(CaptureTrigger::of(Kind::kIdle))));
  EXPECT_TRUE(screen::screen_locked().load());

  // The first ordinary application clears the flag and is stored.
  show_window(10, "Editor", "Quarterly notes", std::string(150, 'q'));
  EXPECT_NE(stored(decide(CaptureTrigger::of(Kind::kIdle))), nullptr);
  EXPECT_FALSE(screen::screen_locked().load());

  // Unlocked and no window: stored through OCR.
  a11y_->set_foreground(std::nullopt);
  ocr_->set_result(screen::OcrOutput{"seen by ocr", "[]", 1.0});
  auto r = decide(CaptureTrigger::of(Kind::kIdle));
  ASSERT_NE(stored(r), nullptr);
  EXPECT_EQ(stored(r)->result.text_source, "ocr");
  EXPECT_FALSE(stored(r)->result.content_hash.has_value());
}

TEST_F(CaptureDecisionTest, ScreenshotErrorIsTheCallsError) {
  screen_->set_monitors({});
  auto r = decide(CaptureTrigger::of(Kind::kClick));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "monitor capture failed: Monitor not found");
}

}  // namespace
}  // namespace glimmerbox::engine::capture
