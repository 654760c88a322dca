// The accessibility worker's set-up cycles, loop pass and tree capture.

#include "glimmerbox/a11y/uia_worker.h"

#include <algorithm>
#include <thread>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/siphash13.h"

namespace glimmerbox::a11y {
namespace {

constexpr std::string_view kUiaWorkerLogTarget = "glimmerbox_a11y::platform::atspi";
// The shortest time between passes, as when the loop slept 50 ms after every pass.
constexpr std::chrono::milliseconds kPassSleep{50};
// Longest wait between passes when nothing is due; notifications and wake() end it earlier.
constexpr std::chrono::minutes kIdleWait{10};
// A periodic capture that found nothing to read is looked at again this often (sooner when a
// notification arrives).
constexpr std::chrono::seconds kFruitlessRecheck{1};

void hash_node(base::SipHasher13& hasher, const UiaNode& node) {
  hasher.write(node.control_type);
  hasher.write_u8(0xff);
  for (const auto* field : {&node.name, &node.automation_id}) {
    if (!*field) {
      hasher.write_u64(0);
    } else {
      hasher.write_u64(1);
      hasher.write(**field);
      hasher.write_u8(0xff);
    }
  }
  hasher.write_u8(node.is_enabled ? 1 : 0);
  hasher.write_u64(node.children.size());
  for (const UiaNode& child : node.children) hash_node(hasher, child);
}

}  // namespace

std::uint64_t tree_hash(const UiaNode& root) {
  base::SipHasher13 hasher;
  hash_node(hasher, root);
  return hasher.finish();
}

UiaWorker::UiaWorker(AccessibilityPlatform& platform, UiCaptureConfig config,
                     std::shared_ptr<CaptureSharedState> shared, base::Sender<UiTreeSnapshot> trees,
                     base::Sender<ElementClick> clicks, Hooks hooks)
    : platform_(platform),
      config_(std::move(config)),
      shared_(std::move(shared)),
      trees_(std::move(trees)),
      clicks_(std::move(clicks)),
      hooks_(std::move(hooks)) {
  if (!hooks_.sleep) hooks_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
}

UiaWorker::~UiaWorker() { stop(); }

// The set-up's pauses end early at a stop: a stop must never wait out a back-off.
void UiaWorker::pause(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
  constexpr std::chrono::milliseconds kSlice{100};
  while (duration.count() > 0 && !stop.load()) {
    const auto slice = std::min(duration, kSlice);
    hooks_.sleep(slice);
    duration -= slice;
  }
}

bool UiaWorker::set_up(const std::atomic<bool>& stop) {
  const auto log = base::logger(kUiaWorkerLogTarget);
  constexpr int kAttempts = 4;
  for (;;) {
    if (stop.load()) {
      log->debug("Stop flag set before UIA init, exiting");
      return false;
    }
    std::string last_error;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      if (stop.load()) {
        log->debug("Stop flag set during UIA init attempts, exiting");
        return false;
      }
      auto connected = platform_.connect();
      if (connected) {
        log->debug("UI Automation initialized successfully");
        return true;
      }
      last_error = connected.error().message;
      if (attempt < kAttempts) {
        const std::chrono::seconds delay(1 << (attempt - 1));
        log->warn("UIA init attempt {} failed: {}, retrying in {}s", attempt, last_error, delay.count());
        pause(delay, stop);
      }
    }
    log->warn("Failed to initialize UI Automation after 4 attempts: {}. Will retry in 30s.", last_error);
    pause(std::chrono::seconds(30), stop);
    if (stop.load()) {
      log->debug("Stop flag set during UIA retry backoff, exiting");
      return false;
    }
  }
}

void UiaWorker::start() {
  const auto log = base::logger(kUiaWorkerLogTarget);
  auto subscribed = platform_.subscribe_focus_changes([this](const FocusEvent& event) {
    // The password state follows every focus change at once, so the listener never judges a
    // key against a field the user already left.
    shared_->set_focused(event.element);
    if (auto window = platform_.foreground_window()) {
      std::lock_guard lock(*focus_mutex_);
      *focus_slot_ = FocusChange{std::move(*window), hooks_.now()};
    }
  });
  if (subscribed) {
    subscribed_ = true;
    log->debug("Subscribed to UIA focus change events");
  } else {
    log->warn("Failed to subscribe to focus changes: {}. Will use polling only.", subscribed.error().message);
  }
  last_capture_ = hooks_.now();
  if (auto window = platform_.foreground_window()) capture_window_tree(*window);
}

void UiaWorker::step() {
  platform_.pump_events();
  const auto now = hooks_.now();

  if (config_.capture_on_focus_change) {
    std::optional<FocusChange> settled;
    {
      std::lock_guard lock(*focus_mutex_);
      if (*focus_slot_ && now - (*focus_slot_)->at >= std::chrono::milliseconds(config_.focus_settle_ms)) {
        settled = std::move(*focus_slot_);
        focus_slot_->reset();
      }
    }
    if (settled) capture_window_tree(settled->window);
  }

  if (config_.tree_capture_interval_ms != 0 &&
      hooks_.now() - last_capture_ >= std::chrono::milliseconds(config_.tree_capture_interval_ms)) {
    // A periodic capture that found nothing to read (no window in front, a filtered window, a
    // failed read) is tried again on every pass; while neither the window in front nor any tree
    // changed since, the outcome would be the same, so the pass skips the attempt.
    const auto foreground = platform_.foreground_change_count();
    const auto trees = platform_.tree_change_count();
    std::optional<ChangeCounts> counts;
    if (foreground && trees) counts = ChangeCounts{*foreground, *trees};
    if (!counts || counts != fruitless_counts_) {
      const auto previous_capture = last_capture_;
      if (auto window = platform_.foreground_window()) capture_window_tree(*window);
      fruitless_counts_ = last_capture_ == previous_capture ? counts : std::nullopt;
    }
  }

  std::vector<PendingClick> pending;
  {
    std::lock_guard lock(shared_->mutex);
    pending.swap(shared_->pending_clicks);
  }
  for (const PendingClick& click : pending) {
    auto element = platform_.element_at_point(click.x, click.y);
    if (!element) continue;
    // Never wait: a full or closed channel drops the resolved click.
    (void)clicks_.try_send(ElementClick{click.timestamp, click.x, click.y, std::move(*element)});
  }
}

std::chrono::milliseconds UiaWorker::next_wait() const {
  using std::chrono::milliseconds;
  const auto now = hooks_.now();
  auto until = [&](Clock::time_point due) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(due - now));
  };
  milliseconds wait = kIdleWait;
  if (config_.capture_on_focus_change) {
    std::lock_guard lock(*focus_mutex_);
    if (*focus_slot_) wait = std::min(wait, until((*focus_slot_)->at + milliseconds(config_.focus_settle_ms)));
  }
  if (config_.tree_capture_interval_ms != 0) {
    const milliseconds interval(config_.tree_capture_interval_ms);
    wait = std::min(wait, fruitless_counts_ ? milliseconds(kFruitlessRecheck) : until(last_capture_ + interval));
  }
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->pending_clicks.empty()) return milliseconds(0);
  }
  return std::max(wait, kPassSleep);
}

void UiaWorker::stop() {
  if (!subscribed_) return;
  platform_.unsubscribe_focus_changes();
  subscribed_ = false;
}

void UiaWorker::capture_window_tree(const WindowRef& window) {
  const auto log = base::logger(kUiaWorkerLogTarget);
  const auto start = hooks_.now();
  std::optional<std::string> title;
  if (!window.title.empty()) title = window.title;
  const std::string app_name = app_name_of(window, platform_);

  if (is_app_excluded(config_, app_name)) return;
  if (title && is_title_excluded(config_, *title)) return;

  // When the service reported no change since this window's last read, reading it again would
  // only give the same hash: the read is skipped as an unchanged tree, without its cost. The
  // count is taken before the read, so a change during the read makes the next pass read again.
  const auto changes = platform_.tree_change_count();
  const bool same_window = last_window_ && last_window_->id == window.id;
  if (same_window && changes && last_changes_ == changes) {
    last_capture_ = hooks_.now();
    log->trace("Tree unchanged for {} (hash: {}), skipping", app_name, last_hash_);
    return;
  }

  auto tree = platform_.read_element_tree(window, config_.max_nodes);
  if (!tree) {
    log->trace("Failed to capture tree for hwnd {}", window.id);
    return;
  }
  const std::size_t node_count = count_nodes(*tree);
  const std::uint64_t hash = tree_hash(*tree);
  if (same_window && hash == last_hash_) {
    last_changes_ = changes;
    last_capture_ = hooks_.now();
    log->trace("Tree unchanged for {} (hash: {}), skipping", app_name, hash);
    return;
  }
  last_window_ = window;
  last_hash_ = hash;
  last_changes_ = changes;
  last_capture_ = hooks_.now();

  UiTreeSnapshot snapshot;
  snapshot.root = std::move(*tree);
  snapshot.app_name = app_name;
  snapshot.window_title = title;
  snapshot.node_count = node_count;
  snapshot.tree_hash = hash;
  snapshot.captured_at = base::now_utc();
  snapshot.pid = window.pid;
  log->debug("Captured tree for '{}' ({} elements, {}ms, hash: {})", app_name, node_count,
             std::chrono::duration_cast<std::chrono::milliseconds>(hooks_.now() - start).count(), hash);
  (void)trees_.try_send(std::move(snapshot));

  if (auto focused = platform_.focused_element(window)) shared_->set_focused(std::move(*focused));
}

void run_uia_worker(UiaWorker& worker, const std::atomic<bool>& stop) {
  const auto log = base::logger(kUiaWorkerLogTarget);
  log->debug("UIA worker thread starting");
  if (!worker.set_up(stop)) return;
  worker.start();
  while (!stop.load()) {
    worker.step();
    if (stop.load()) break;
    if (worker.platform().connection_lost()) {
      // The accessibility bus went away (a restarted session bus launcher, say): the capture goes
      // on with the new one once it is there, without a restart of the engine.
      log->warn("Lost the connection to the accessibility service; connecting again");
      worker.stop();
      if (!worker.set_up(stop)) break;
      worker.start();
      continue;
    }
    worker.platform().wait_for_events(worker.next_wait());
  }
  worker.stop();
  log->debug("UIA worker thread stopped");
}

}  // namespace glimmerbox::a11y
