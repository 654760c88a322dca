// The walker's window filters, text rules, limits and hashes, with the fake accessibility
// service standing in for the desktop.

#include "glimmerbox/a11y/tree_walker.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_accessibility_platform.h"

namespace glimmerbox::a11y {
namespace {

using testing::FakeAccessibilityPlatform;
using testing::make_node;

// Reference values from an independent SipHash-1-3 implementation with zero keys (the
// interpreter's bytes hash under a zero hash seed).
TEST(TextHashTest, MatchesReferenceSipHash13) {
  EXPECT_EQ(text_content_hash("hello world"), 8170069951894177743ULL);
  // One word: one run, so the simhash is that run's hash.
  EXPECT_EQ(text_simhash("ledger"), 15075476421155100644ULL);
  // Four words: runs 1-3 and 2-4; a bit survives only when both runs have it.
  EXPECT_EQ(text_simhash(" one two\tthree\nfour "), 9231324805003804738ULL);
  EXPECT_EQ(text_simhash(" \n\t"), 0u);
}

TEST(WindowFilterTest, DecidesLikeTheTable) {
  struct Case {
    const char* what;
    TreeWalkerConfig config;
    std::string app_lower;
    std::string title;
    std::optional<SkipReason> expected;
  };
  TreeWalkerConfig plain;
  TreeWalkerConfig no_private;
  no_private.skip_private_windows = false;
  TreeWalkerConfig empty_ignored;
  empty_ignored.ignored_windows = {""};
  TreeWalkerConfig empty_included;
  empty_included.included_windows = {""};
  TreeWalkerConfig included;
  included.included_windows = {"Editor"};
  TreeWalkerConfig ignored;
  ignored.ignored_windows = {"BANK"};
  const std::vector<Case> cases = {
      {"ordinary window", plain, "firefox", "News", std::nullopt},
      {"empty ignored pattern matches all", empty_ignored, "firefox", "News", SkipReason::kIgnoredWindow},
      {"empty included pattern lets all in", empty_included, "firefox", "News", std::nullopt},
      {"title ending '- Private'", plain, "browser", "Search - Private", SkipReason::kIncognitoOrPrivate},
      {"marker without case only as written", plain, "browser", "新しいシークレット", SkipReason::kIncognitoOrPrivate},
      {"private windows walked when allowed", no_private, "browser", "Search - Private", std::nullopt},
      {"excluded app even when private allowed", no_private, "keepassxc", "Vault", SkipReason::kExcludedApp},
      {"substring of an excluded app", plain, "mylockappx", "", SkipReason::kExcludedApp},
      {"ignored pattern compared lower-cased", ignored, "firefox", "My Bank account", SkipReason::kIgnoredWindow},
      {"not in the included list", included, "firefox", "News", SkipReason::kNotIncluded},
      {"included by app name", included, "editor", "notes.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_skip_reason(c.config, c.app_lower, c.title), c.expected) << c.what;
  }
}

TEST(CollectTextTest, FollowsTheTextRulesPerControlType) {
  UiaNode edit = make_node("Edit", "Search", "  word  ", {make_node("Text", "hidden child")});
  UiaNode url_doc = make_node("Document", "Page title", "https://example.org/a",
                              {make_node("Text", "Body text")});
  UiaNode second_url_doc = make_node("Document", std::nullopt, "http://second.example");
  UiaNode file_doc = make_node("Document", "ignored name", "report.txt");
  UiaNode custom_named = make_node("Custom", "Custom name");
  UiaNode custom_blank = make_node("Custom", "Never", "   ");
  UiaNode group_named = make_node("Group", "Group name");
  UiaNode pane_valued = make_node("pane", std::nullopt, "Pane value");
  UiaNode scrollbar = make_node("ScrollBar", "Scroll", std::nullopt, {make_node("Button", "Inside scrollbar")});
  UiaNode combo_lower = make_node("combobox", "Combo name", "combo value");
  UiaNode root = make_node("Window", "Window name", std::nullopt,
                           {edit, url_doc, second_url_doc, file_doc, custom_named, custom_blank, group_named,
                            pane_valued, scrollbar, combo_lower});

  const CollectedText out = collect_text_and_nodes(root, 30, std::nullopt);
  // "combobox" is a text type by the case-insensitive list, but its value rule compares
  // exactly, so the name is used.
  EXPECT_EQ(out.text, "word\nBody text\nreport.txt\nCustom name\nPane value\nCombo name");
  EXPECT_EQ(out.browser_url, "https://example.org/a");
  ASSERT_EQ(out.nodes.size(), 6u);
  EXPECT_EQ(out.nodes[0].role, "Edit");
  EXPECT_EQ(out.nodes[0].text, "word");
  EXPECT_EQ(out.nodes[0].depth, 1);
  EXPECT_EQ(out.nodes[1].depth, 2);
  EXPECT_EQ(out.nodes[0].is_enabled, true);
  EXPECT_FALSE(out.nodes[0].bounds.has_value());
}

TEST(CollectTextTest, StopsBelowMaxDepth) {
  UiaNode deep = make_node("Text", "level 0", std::nullopt,
                           {make_node("Text", "level 1", std::nullopt, {make_node("Text", "level 2")})});
  EXPECT_EQ(collect_text_and_nodes(deep, 1, std::nullopt).text, "level 0\nlevel 1");
}

TEST(CollectTextTest, NormalisesBoundsToTheMonitor) {
  UiaNode left_of = make_node("Text", "gone");
  left_of.bounds = ScreenRect{1800, 10, 50, 20};  // wholly left of a monitor starting at 1920
  UiaNode partly = make_node("Text", "partly");
  partly.bounds = ScreenRect{1900, 108, 100, 216};
  UiaNode root = make_node("Pane", std::nullopt, std::nullopt, {left_of, partly});
  const CollectedText out = collect_text_and_nodes(root, 30, ScreenRect{1920, 0, 1920, 1080});
  ASSERT_EQ(out.nodes.size(), 2u);
  EXPECT_FALSE(out.nodes[0].bounds.has_value());
  ASSERT_TRUE(out.nodes[1].bounds.has_value());
  EXPECT_FLOAT_EQ(out.nodes[1].bounds->left, -20.0f / 1920);
  EXPECT_FLOAT_EQ(out.nodes[1].bounds->top, 0.1f);
  EXPECT_FLOAT_EQ(out.nodes[1].bounds->height, 0.2f);
}

TEST(TruncateUtf8Test, CutsAtACharacterBoundary) {
  const std::string text = std::string(49998, 'a') + "\xE2\x82\xAC";  // 50001 bytes, ends in a 3-byte euro sign
  EXPECT_EQ(truncate_utf8(text, 50000).size(), 49998u);
  EXPECT_EQ(truncate_utf8("\xE2\x82\xAC", 2).size(), 0u);
  EXPECT_EQ(truncate_utf8("short", 50000), "short");
}

class TreeWalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.set_foreground(WindowRef{7, 42, "Quarterly notes"});
    platform_.set_app_name(42, "TextEditor");
    platform_.set_monitor(ScreenRect{0, 0, 1000, 500});
    UiaNode label = make_node("Text", "Quarterly ledger");
    label.bounds = ScreenRect{100, 50, 200, 25};
    platform_.set_tree(7, make_node("Window", "Quarterly notes", std::nullopt,
                                    {label, make_node("Edit", "Name", "Ada Lovelace")}));
  }

  // A walker whose clock advances only when it sleeps.
  TreeWalker walker(TreeWalkerConfig config = {}) {
    return TreeWalker(
        platform_, std::move(config), [this](std::chrono::milliseconds d) { sleeps_.push_back(d); now_ += d; },
        [this] { return now_; });
  }

  FakeAccessibilityPlatform platform_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(TreeWalkerTest, FindsTextRecordsAndHashes) {
  const TreeWalkResult result = walker().walk_focused_window();
  const auto* found = std::get_if<TreeWalkFound>(&result);
  ASSERT_NE(found, nullptr);
  const TreeSnapshot& s = found->snapshot;
  EXPECT_EQ(s.app_name, "TextEditor");  // as named: filters compare it lower-cased
  EXPECT_EQ(s.window_name, "Quarterly notes");
  EXPECT_EQ(s.text, "Quarterly ledger\nAda Lovelace");
  EXPECT_EQ(s.node_count, 3u);
  EXPECT_EQ(s.content_hash, text_content_hash(s.text));
  EXPECT_EQ(s.simhash, text_simhash(s.text));
  ASSERT_EQ(s.nodes.size(), 2u);
  ASSERT_TRUE(s.nodes[0].bounds.has_value());
  EXPECT_EQ(*s.nodes[0].bounds, (db::AxBounds{0.1f, 0.1f, 0.2f, 0.05f}));
}

TEST_F(TreeWalkerTest, TheWindowsOwnApplicationNameWinsOverItsProcesses) {
  struct Case {
    WindowRef window;
    const char* app;
  };
  const Case cases[] = {
      {WindowRef{7, 42, "Quarterly notes", "XTerm"}, "XTerm"},  // named by the window system
      {WindowRef{7, 42, "Quarterly notes"}, "TextEditor"},      // by its process
      {WindowRef{7, 0, "Quarterly notes"}, "Unknown"},          // by nothing
  };
  for (const Case& c : cases) {
    platform_.set_foreground(c.window);
    const TreeWalkResult result = walker().walk_focused_window();
    ASSERT_TRUE(std::holds_alternative<TreeWalkFound>(result)) << c.app;
    EXPECT_EQ(std::get<TreeWalkFound>(result).snapshot.app_name, c.app);
  }
  // The filters read that name too.
  platform_.set_foreground(WindowRef{7, 42, "Quarterly notes", "KeePassXC"});
  const TreeWalkResult skipped = walker().walk_focused_window();
  ASSERT_TRUE(std::holds_alternative<TreeWalkSkipped>(skipped));
  EXPECT_EQ(std::get<TreeWalkSkipped>(skipped).reason, SkipReason::kExcludedApp);
}

TEST_F(TreeWalkerTest, NoWindowAndNoTree) {
  platform_.set_foreground(std::nullopt);
  EXPECT_TRUE(std::holds_alternative<TreeWalkNoWindow>(walker().walk_focused_window()));
  platform_.set_foreground(WindowRef{8, 42, "Other"});
  EXPECT_TRUE(std::holds_alternative<TreeWalkNoWindow>(walker().walk_focused_window()));
}

TEST_F(TreeWalkerTest, LimitsTextAndNodes) {
  TreeWalkerConfig config;
  config.max_nodes = 2;
  config.max_text_length = 9;
  const TreeWalkResult result = walker(config).walk_focused_window();
  const auto* found = std::get_if<TreeWalkFound>(&result);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->snapshot.node_count, 2u);
  EXPECT_EQ(found->snapshot.text, "Quarterly");
}

TEST_F(TreeWalkerTest, ConnectRetriesSpendTheBudget) {
  // Success at the second attempt: the 1 s pause already exceeds the 250 ms budget.
  platform_.set_connect_failures(1, "bus not ready", base::ErrorCode::kBusy);
  EXPECT_TRUE(std::holds_alternative<TreeWalkNoWindow>(walker().walk_focused_window()));
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_EQ(platform_.tree_reads(), 0);

  // ... but a filtered window is still reported as skipped.
  platform_.set_connect_failures(1, "bus not ready", base::ErrorCode::kBusy);
  platform_.set_app_name(42, "KeePassXC");
  const TreeWalkResult skipped = walker().walk_focused_window();
  ASSERT_TRUE(std::holds_alternative<TreeWalkSkipped>(skipped));
  EXPECT_EQ(std::get<TreeWalkSkipped>(skipped).reason, SkipReason::kExcludedApp);
  EXPECT_EQ(skip_reason_text(SkipReason::kExcludedApp), "excluded app");
}

TEST_F(TreeWalkerTest, FailsAfterFourConnectAttempts) {
  platform_.set_connect_failures(4, "bus not ready", base::ErrorCode::kBusy);
  const TreeWalkResult result = walker().walk_focused_window();
  ASSERT_TRUE(std::holds_alternative<TreeWalkFailed>(result));
  EXPECT_EQ(std::get<TreeWalkFailed>(result).message, "UIA init failed after 4 attempts: bus not ready");
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                              std::chrono::seconds(4)}));
}

// Every capture waits for its walk: a service that is not there, did not answer or is being
// stopped ends the walk at the first attempt, without a pause, so the frame takes its text from
// OCR at once.
TEST_F(TreeWalkerTest, AFailureThatWaitingCannotMendEndsTheWalkAtOnce) {
  struct Case {
    base::ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {base::ErrorCode::kUnavailable, "accessibility bus unavailable"},
      {base::ErrorCode::kTimeout, "the accessibility bus did not answer within 3 s"},
      {base::ErrorCode::kCancelled, "accessibility capture is stopping"},
  };
  for (const Case& c : cases) {
    platform_.set_connect_failures(4, c.message, c.code);
    const int calls = platform_.connect_calls();
    const TreeWalkResult result = walker().walk_focused_window();
    ASSERT_TRUE(std::holds_alternative<TreeWalkFailed>(result)) << c.message;
    EXPECT_EQ(std::get<TreeWalkFailed>(result).message, std::string("UIA init failed: ") + c.message);
    EXPECT_EQ(platform_.connect_calls(), calls + 1) << c.message;
    EXPECT_TRUE(sleeps_.empty()) << c.message;
    EXPECT_EQ(platform_.tree_reads(), 0);
  }
}

}  // namespace
}  // namespace glimmerbox::a11y
