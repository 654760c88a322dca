#pragma once
// A deterministic accessibility service for tests: the test sets the window in front, the tree
// of each window, the element under points and connection failures, and fires focus events,
// which are delivered at the next pump_events() as the real service does.
//
// Thread-safe: the test thread may change it while a worker thread reads it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/a11y/accessibility_platform.h"

namespace glimmerbox::a11y::testing {

class FakeAccessibilityPlatform : public AccessibilityPlatform {
 public:
  // --- set by the test
  // The next `count` connect() calls fail with `code` and `message`.
  void set_connect_failures(int count, std::string message = "bus not ready",
                            base::ErrorCode code = base::ErrorCode::kUnavailable);
  void set_foreground(std::optional<WindowRef> window);
  void set_tree(std::uint64_t window_id, std::optional<UiaNode> tree);
  void set_app_name(std::int32_t pid, std::string name);
  void set_monitor(std::optional<ScreenRect> monitor);
  void set_element_at(std::int32_t x, std::int32_t y, ElementContext element);
  void set_focused(std::uint64_t window_id, std::optional<FocusedElement> element);
  void set_focus_events_available(bool available);
  // Queues a focus event for the next pump_events().
  void fire_focus(FocusEvent event);
  // Makes the fake report changes: tree_change_count() then returns a count that set_tree()
  // and report_tree_change() move, foreground_change_count() one that set_foreground() moves.
  // Off (nullopt) by default.
  void set_reports_changes(bool reports);
  void report_tree_change();
  // The service's connection goes, as when its bus closes: connection_lost() answers true until
  // the next successful connect(), the focus subscription is void and a waiting pass wakes.
  void lose_connection();

  // --- observed by the test
  int connect_calls() const;
  int tree_reads() const;
  int foreground_queries() const;
  int subscriptions() const;  // successful subscribe_focus_changes() calls

  // --- AccessibilityPlatform
  base::Result<void> connect() override;
  bool connection_lost() override;
  std::optional<WindowRef> foreground_window() override;
  std::optional<std::uint64_t> foreground_change_count() override;
  std::optional<UiaNode> read_element_tree(const WindowRef& window, std::size_t max_nodes) override;
  std::optional<ScreenRect> monitor_rect_for_window(const WindowRef& window) override;
  std::optional<ElementContext> element_at_point(std::int32_t x, std::int32_t y) override;
  std::optional<FocusedElement> focused_element(const WindowRef& window) override;
  std::optional<std::string> app_name_for_pid(std::int32_t pid) override;
  base::Result<void> subscribe_focus_changes(std::function<void(const FocusEvent&)> handler) override;
  void unsubscribe_focus_changes() override;
  void pump_events() override;
  std::optional<std::uint64_t> tree_change_count() override;
  // Returns when a focus event is queued, wake() was called, or at the timeout.
  void wait_for_events(std::chrono::milliseconds timeout) override;
  void wake() override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable events_cv_;
  bool woken_ = false;
  int connect_failures_ = 0;
  std::string connect_message_;
  base::ErrorCode connect_code_ = base::ErrorCode::kUnavailable;
  int connect_calls_ = 0;
  int tree_reads_ = 0;
  std::optional<WindowRef> foreground_;
  std::map<std::uint64_t, UiaNode> trees_;
  std::map<std::int32_t, std::string> app_names_;
  std::optional<ScreenRect> monitor_;
  std::map<std::pair<std::int32_t, std::int32_t>, ElementContext> elements_;
  std::map<std::uint64_t, FocusedElement> focused_;
  bool focus_events_available_ = true;
  bool reports_changes_ = false;
  std::uint64_t changes_ = 0;
  std::uint64_t foreground_changes_ = 0;
  int foreground_queries_ = 0;
  int subscriptions_ = 0;
  bool lost_ = false;
  std::function<void(const FocusEvent&)> handler_;
  std::deque<FocusEvent> pending_;
};

// A tree of one root with the given children, for short fixtures.
UiaNode make_node(std::string control_type, std::optional<std::string> name = std::nullopt,
                  std::optional<std::string> value = std::nullopt, std::vector<UiaNode> children = {});

}  // namespace glimmerbox::a11y::testing
