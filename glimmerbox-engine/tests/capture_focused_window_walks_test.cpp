// Sharing walks of the focused window between monitors: a walk serves every capture decided
// before it began, running or finished; a capture decided after a walk began never gets it.

#include "glimmerbox/engine/capture/focused_window_walks.h"

#include <gtest/gtest.h>

#include <optional>

#include "capture_support/capture_fixture.h"

namespace glimmerbox::engine::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using WalkResult = std::optional<base::Result<FocusedWindowWalks::Walked>>;

class FocusedWindowWalksTest : public capture_test::CaptureFixture {
 protected:
  base::TaskHandle start_walk(FocusedWindowWalks& walks, a11y::TreeWalkerConfig config, Clock::time_point not_before,
                              WalkResult& out) {
    return runtime_.spawn([](FocusedWindowWalks& w, a11y::TreeWalkerConfig c, Clock::time_point t,
                             WalkResult& slot) -> base::Task<void> {
      auto walking = w.walk(std::move(c), t);
      slot = co_await std::move(walking);
    }(
        walks, std::move(config), not_before, out));
  }
  WalkResult walk_now(FocusedWindowWalks& walks, a11y::TreeWalkerConfig config, Clock::time_point not_before) {
    WalkResult out;
    EXPECT_TRUE(start_walk(walks, std::move(config), not_before, out).join_blocking(base::deadline_after(5s)));
    return out;
  }
  static std::string text_of(const WalkResult& r) {
    if (!r || !*r) return "<failed>";
    const auto* tree = std::get_if<a11y::TreeSnapshot>(&(*r)->outcome);
    return tree ? tree->text : "<no tree>";
  }
};

TEST_F(FocusedWindowWalksTest, CapturesDecidedTogetherShareOneRead) {
  FocusedWindowWalks walks(a11y_);
  const auto decided = Clock::now();
  a11y_->close_gate();
  WalkResult first, second;
  auto a = start_walk(walks, {}, decided, first);
  ASSERT_TRUE(eventually([&] { return a11y_->waiting() == 1; }));
  auto b = start_walk(walks, {}, decided, second);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a11y_->waiting(), 1);  // the second capture waits for the first one's walk
  a11y_->open_gate();
  ASSERT_TRUE(a.join_blocking(base::deadline_after(5s)));
  ASSERT_TRUE(b.join_blocking(base::deadline_after(5s)));

  EXPECT_EQ(a11y_->tree_reads(), 1);
  EXPECT_EQ(walks.walks_started(), 1u);
  EXPECT_EQ(walks.walks_shared(), 1u);
  EXPECT_EQ(text_of(first), std::string(150, 'q'));
  EXPECT_EQ(text_of(second), text_of(first));
  EXPECT_FALSE((*first)->shared);
  EXPECT_TRUE((*second)->shared);
}

TEST_F(FocusedWindowWalksTest, NoWalkOlderThanTheDecisionAndNoneOfAnotherConfiguration) {
  FocusedWindowWalks walks(a11y_);
  const auto before_first = Clock::now();
  a11y_->close_gate();
  WalkResult first;
  auto a = start_walk(walks, {}, before_first, first);
  ASSERT_TRUE(eventually([&] { return a11y_->waiting() == 1; }));
  // Decided after the running walk began: it walks for itself.
  WalkResult later;
  auto b = start_walk(walks, {}, Clock::now(), later);
  ASSERT_TRUE(eventually([&] { return a11y_->waiting() == 2; }));
  a11y_->open_gate();
  ASSERT_TRUE(a.join_blocking(base::deadline_after(5s)));
  ASSERT_TRUE(b.join_blocking(base::deadline_after(5s)));
  EXPECT_EQ(a11y_->tree_reads(), 2);
  EXPECT_FALSE((*later)->shared);

  // A finished walk still serves a capture decided before it began ...
  EXPECT_TRUE((*walk_now(walks, {}, before_first))->shared);
  EXPECT_EQ(a11y_->tree_reads(), 2);
  // ... but not one decided after, which reads the window as it is now.
  show_window(11, "Mail", "Inbox", std::string(120, 'm'));
  EXPECT_EQ(text_of(walk_now(walks, {}, Clock::now())), std::string(120, 'm'));
  EXPECT_EQ(a11y_->tree_reads(), 3);
  // Other window filters make another walk.
  a11y::TreeWalkerConfig filtered;
  filtered.ignored_windows = {"mail"};
  auto skipped = walk_now(walks, filtered, before_first);
  ASSERT_TRUE(skipped && *skipped);
  EXPECT_TRUE(std::holds_alternative<WalkSkipped>((*skipped)->outcome));
  EXPECT_EQ(walks.walks_started(), 4u);
}

}  // namespace
}  // namespace glimmerbox::engine::capture
