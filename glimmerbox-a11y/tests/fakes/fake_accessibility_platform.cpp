#include "fake_accessibility_platform.h"

namespace glimmerbox::a11y::testing {
namespace {

// The first `max_nodes` elements in pre-order, as a real reader would stop.
UiaNode limit_tree(const UiaNode& node, std::size_t max_nodes, std::size_t& count) {
  ++count;
  UiaNode out = node;
  out.children.clear();
  for (const UiaNode& child : node.children) {
    if (count >= max_nodes) break;
    out.children.push_back(limit_tree(child, max_nodes, count));
  }
  return out;
}

}  // namespace

void FakeAccessibilityPlatform::set_connect_failures(int count, std::string message, base::ErrorCode code) {
  std::lock_guard lock(mutex_);
  connect_failures_ = count;
  connect_message_ = std::move(message);
  connect_code_ = code;
}
void FakeAccessibilityPlatform::set_foreground(std::optional<WindowRef> window) {
  std::lock_guard lock(mutex_);
  foreground_ = std::move(window);
  ++foreground_changes_;
}
void FakeAccessibilityPlatform::set_tree(std::uint64_t window_id, std::optional<UiaNode> tree) {
  std::lock_guard lock(mutex_);
  ++changes_;
  if (tree) {
    trees_[window_id] = std::move(*tree);
  } else {
    trees_.erase(window_id);
  }
}
void FakeAccessibilityPlatform::set_app_name(std::int32_t pid, std::string name) {
  std::lock_guard lock(mutex_);
  app_names_[pid] = std::move(name);
}
void FakeAccessibilityPlatform::set_monitor(std::optional<ScreenRect> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}
void FakeAccessibilityPlatform::set_element_at(std::int32_t x, std::int32_t y, ElementContext element) {
  std::lock_guard lock(mutex_);
  elements_[{x, y}] = std::move(element);
}
void FakeAccessibilityPlatform::set_focused(std::uint64_t window_id, std::optional<FocusedElement> element) {
  std::lock_guard lock(mutex_);
  if (element) {
    focused_[window_id] = std::move(*element);
  } else {
    focused_.erase(window_id);
  }
}
void FakeAccessibilityPlatform::set_focus_events_available(bool available) {
  std::lock_guard lock(mutex_);
  focus_events_available_ = available;
}
void FakeAccessibilityPlatform::fire_focus(FocusEvent event) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(event));
  }
  events_cv_.notify_all();
}
void FakeAccessibilityPlatform::wait_for_events(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  events_cv_.wait_for(lock, timeout, [&] { return woken_ || !pending_.empty(); });
  woken_ = false;
}
void FakeAccessibilityPlatform::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  events_cv_.notify_all();
}
void FakeAccessibilityPlatform::set_reports_changes(bool reports) {
  std::lock_guard lock(mutex_);
  reports_changes_ = reports;
}
void FakeAccessibilityPlatform::report_tree_change() {
  std::lock_guard lock(mutex_);
  ++changes_;
}
std::optional<std::uint64_t> FakeAccessibilityPlatform::tree_change_count() {
  std::lock_guard lock(mutex_);
  if (!reports_changes_) return std::nullopt;
  return changes_;
}
int FakeAccessibilityPlatform::connect_calls() const {
  std::lock_guard lock(mutex_);
  return connect_calls_;
}
int FakeAccessibilityPlatform::tree_reads() const {
  std::lock_guard lock(mutex_);
  return tree_reads_;
}

base::Result<void> FakeAccessibilityPlatform::connect() {
  std::lock_guard lock(mutex_);
  ++connect_calls_;
  if (connect_failures_ > 0) {
    --connect_failures_;
    return base::fail(connect_code_, connect_message_);
  }
  lost_ = false;
  return {};
}
bool FakeAccessibilityPlatform::connection_lost() {
  std::lock_guard lock(mutex_);
  return lost_;
}
void FakeAccessibilityPlatform::lose_connection() {
  {
    std::lock_guard lock(mutex_);
    lost_ = true;
    handler_ = nullptr;
    woken_ = true;
  }
  events_cv_.notify_all();
}
int FakeAccessibilityPlatform::subscriptions() const {
  std::lock_guard lock(mutex_);
  return subscriptions_;
}
std::optional<WindowRef> FakeAccessibilityPlatform::foreground_window() {
  std::lock_guard lock(mutex_);
  ++foreground_queries_;
  return foreground_;
}
std::optional<std::uint64_t> FakeAccessibilityPlatform::foreground_change_count() {
  std::lock_guard lock(mutex_);
  if (!reports_changes_) return std::nullopt;
  return foreground_changes_;
}
int FakeAccessibilityPlatform::foreground_queries() const {
  std::lock_guard lock(mutex_);
  return foreground_queries_;
}
std::optional<UiaNode> FakeAccessibilityPlatform::read_element_tree(const WindowRef& window, std::size_t max_nodes) {
  std::lock_guard lock(mutex_);
  ++tree_reads_;
  auto it = trees_.find(window.id);
  if (it == trees_.end()) return std::nullopt;
  std::size_t count = 0;
  return limit_tree(it->second, std::max<std::size_t>(max_nodes, 1), count);
}
std::optional<ScreenRect> FakeAccessibilityPlatform::monitor_rect_for_window(const WindowRef&) {
  std::lock_guard lock(mutex_);
  return monitor_;
}
std::optional<ElementContext> FakeAccessibilityPlatform::element_at_point(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  auto it = elements_.find({x, y});
  if (it == elements_.end()) return std::nullopt;
  return it->second;
}
std::optional<FocusedElement> FakeAccessibilityPlatform::focused_element(const WindowRef& window) {
  std::lock_guard lock(mutex_);
  auto it = focused_.find(window.id);
  if (it == focused_.end()) return std::nullopt;
  return it->second;
}
std::optional<std::string> FakeAccessibilityPlatform::app_name_for_pid(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = app_names_.find(pid);
  if (it == app_names_.end()) return std::nullopt;
  return it->second;
}
base::Result<void> FakeAccessibilityPlatform::subscribe_focus_changes(std::function<void(const FocusEvent&)> handler) {
  std::lock_guard lock(mutex_);
  if (!focus_events_available_) return base::fail(base::ErrorCode::kUnavailable, "focus events unavailable");
  handler_ = std::move(handler);
  ++subscriptions_;
  return {};
}
void FakeAccessibilityPlatform::unsubscribe_focus_changes() {
  std::lock_guard lock(mutex_);
  handler_ = nullptr;
}
void FakeAccessibilityPlatform::pump_events() {
  std::deque<FocusEvent> events;
  std::function<void(const FocusEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    events.swap(pending_);
    handler = handler_;
  }
  if (!handler) return;
  for (const FocusEvent& event : events) handler(event);
}

UiaNode make_node(std::string control_type, std::optional<std::string> name, std::optional<std::string> value,
                  std::vector<UiaNode> children) {
  UiaNode node;
  node.control_type = std::move(control_type);
  node.name = std::move(name);
  node.value = std::move(value);
  node.children = std::move(children);
  node.is_enabled = true;
  return node;
}

}  // namespace glimmerbox::a11y::testing
