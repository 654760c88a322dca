#include "glimmerbox/engine/capture/focused_window_walks.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/deadline.h"

namespace glimmerbox::engine::capture {
namespace {

auto walk_log() { return base::logger("glimmerbox_engine::paired_capture"); }

constexpr std::chrono::milliseconds kWalkFailureWarnSpacing{60000};

bool same_config(const a11y::TreeWalkerConfig& a, const a11y::TreeWalkerConfig& b) {
  return a.ignored_windows == b.ignored_windows && a.included_windows == b.included_windows &&
         a.walk_budget == b.walk_budget && a.max_depth == b.max_depth && a.max_nodes == b.max_nodes &&
         a.max_text_length == b.max_text_length && a.skip_private_windows == b.skip_private_windows;
}

}  // namespace

// One walk and the captures waiting for it. `outcome` is written once, by the walk job, under
// `mutex`; `done` wakes the waiters.
struct FocusedWindowWalks::Walk {
  Instant started;
  a11y::TreeWalkerConfig config;
  std::mutex mutex;
  std::optional<base::Result<WalkOutcome>> outcome;
  base::Notifier done;
};

WalkOutcome walk_focused_window_tree(a11y::AccessibilityPlatform& platform, a11y::TreeWalkerConfig config) {
  a11y::TreeWalker walker(platform, std::move(config));
  a11y::TreeWalkResult result = walker.walk_focused_window();
  if (auto* failed = std::get_if<a11y::TreeWalkFailed>(&result)) {
    // Without an accessibility bus every capture fails its walk at once: warned once a minute,
    // not at every frame.
    static std::atomic<std::int64_t> last_warned_ms{-kWalkFailureWarnSpacing.count()};
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::int64_t last = last_warned_ms.load();
    if (now_ms - last >= kWalkFailureWarnSpacing.count() && last_warned_ms.compare_exchange_strong(last, now_ms)) {
      walk_log()->warn("tree walk failed: {}", failed->message);
    } else {
      walk_log()->debug("tree walk failed: {}", failed->message);
    }
    return WalkNoTree{};
  }
  if (auto* found = std::get_if<a11y::TreeWalkFound>(&result)) {
    const a11y::TreeSnapshot& s = found->snapshot;
    walk_log()->debug("tree walk: app={}, window={}, text_len={}, nodes={}, structured_nodes={}, dur={:.1f}ms",
                      s.app_name, s.window_name, s.text.size(), s.node_count, s.nodes.size(), base::milliseconds_of(s.walk_duration));
    return std::move(found->snapshot);
  }
  if (std::holds_alternative<a11y::TreeWalkNoWindow>(result)) {
    walk_log()->debug("tree walk: no focused window found");
    return WalkNoTree{};
  }
  const auto reason = std::get<a11y::TreeWalkSkipped>(result).reason;
  walk_log()->debug("tree walk: window skipped ({})", a11y::skip_reason_text(reason));
  return WalkSkipped{reason};
}

FocusedWindowWalks::FocusedWindowWalks(std::shared_ptr<a11y::AccessibilityPlatform> platform)
    : platform_(std::move(platform)) {}

base::Task<base::Result<FocusedWindowWalks::Walked>> FocusedWindowWalks::walk(a11y::TreeWalkerConfig config,
                                                                               Instant not_before) {
  std::shared_ptr<Walk> walk;
  bool mine = false;
  {
    std::lock_guard lock(mutex_);
    if (latest_ && latest_->started >= not_before && same_config(latest_->config, config)) {
      walk = latest_;
    } else {
      walk = std::make_shared<Walk>();
      // Noted before the walk is queued: the tree it reads is at least this recent.
      walk->started = std::chrono::steady_clock::now();
      walk->config = std::move(config);
      latest_ = walk;
      mine = true;
    }
  }
  (mine ? started_ : shared_).fetch_add(1);

  if (mine) {
    // The job publishes the outcome itself, so captures sharing the walk get it even when the
    // capture that started it is abandoned meanwhile. A named job: g++ 12 destroys a lambda
    // temporary inside a co_await expression twice.
    auto job = [platform = platform_, walk] {
      base::Result<WalkOutcome> outcome = base::fail(base::ErrorCode::kInternal, "tree walk task failed");
      try {
        outcome = walk_focused_window_tree(*platform, walk->config);
      } catch (...) {
        outcome = base::fail(base::ErrorCode::kInternal,
                             "tree walk task failed: " + base::exception_text(std::current_exception()));
      }
      {
        std::lock_guard lock(walk->mutex);
        walk->outcome = std::move(outcome);
      }
      walk->done.notify_all();
    };
    co_await base::spawn_blocking(std::move(job));
  }

  auto published = [&walk]() -> std::optional<base::Result<WalkOutcome>> {
    std::lock_guard lock(walk->mutex);
    return walk->outcome;
  };
  std::optional<base::Result<WalkOutcome>> outcome = co_await base::wait_for_value(walk->done, base::kNoDeadline, published);
  if (!*outcome) co_return base::fail(outcome->error());
  co_return Walked{std::move(**outcome), !mine};
}

}  // namespace glimmerbox::engine::capture
