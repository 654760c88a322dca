#pragma once
// A headless shell for tests. Windows are records; the monitors and the clock are set by the
// test; jobs dispatched to the "main thread" wait in a queue until the test drains it with
// run_pending(). Pages are simulated: invoke() sends a command call through the same bridge
// path a real page uses, and every event sent to a page is recorded.
//
// Thread-safe: commands running on a runtime may operate windows while the test thread drains
// the queue. The thread that built the fake counts as the main thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/app/shell.h"

namespace glimmerbox::app::fakes {

struct PageEvent {
  std::string name;
  std::string payload;  // JSON text
};

class FakeShell final : public Shell {
 public:
  FakeShell();
  ~FakeShell() override;

  void dispatch(std::function<void()> job) override;
  void dispatch_after(std::chrono::milliseconds delay, std::function<void()> job) override;
  [[nodiscard]] bool is_main_thread() const override;
  void run() override {}
  void quit() override {}
  void close() override {}  // nothing here waits for a loop: every call answers on its caller's thread

  base::Result<void> create_window(const WindowOptions& options) override;
  [[nodiscard]] std::optional<WindowState> window(std::string_view label) const override;
  [[nodiscard]] std::vector<std::string> window_labels() const override;
  base::Result<void> show(std::string_view label) override;
  base::Result<void> hide(std::string_view label) override;
  base::Result<void> minimize(std::string_view label) override;
  base::Result<void> focus(std::string_view label) override;
  // Succeeds while a mouse button is held on the window (hold_button); counted by drags_started.
  base::Result<void> start_drag(std::string_view label) override;
  base::Result<void> request_close(std::string_view label) override;
  base::Result<void> destroy(std::string_view label) override;
  base::Result<void> set_size(std::string_view label, int width, int height) override;
  base::Result<void> set_position(std::string_view label, int x, int y) override;
  base::Result<void> set_always_on_top(std::string_view label, bool on) override;
  base::Result<void> set_skip_taskbar(std::string_view label, bool on) override;
  base::Result<void> set_decorations(std::string_view label, bool on) override;
  base::Result<void> set_click_through(std::string_view label, bool on) override;
  [[nodiscard]] std::vector<MonitorInfo> monitors() const override;
  [[nodiscard]] bool draws_transparency() const override { return draws_transparency_; }
  [[nodiscard]] bool shows_every_title() const override { return shows_every_title_; }
  [[nodiscard]] std::optional<std::pair<int, int>> pointer_position() const override;
  base::Result<void> set_clipboard_text(const std::string& text) override;
  base::Result<void> set_clipboard_image(const RgbaImage& image) override;
  base::Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
  base::Result<void> unregister_shortcut(const Accelerator& accelerator) override;
  void unregister_all_shortcuts() override;
  void confirm(ConfirmRequest request, std::function<void(bool)> answer) override;

  // ---- Driven by the test.
  // Questions shown and not yet answered, oldest first.
  [[nodiscard]] std::vector<ConfirmRequest> confirmations() const;
  // The user answers the oldest open question (on the calling thread); false when none is open.
  bool answer_confirmation(bool accepted);
  void set_monitors(std::vector<MonitorInfo> monitors);
  // A screen without a compositing manager when false.
  void set_draws_transparency(bool on) { draws_transparency_ = on; }
  void set_shows_every_title(bool on) { shows_every_title_ = on; }
  void set_pointer(std::optional<std::pair<int, int>> position);
  // What the clipboard holds: text, or an image; nothing before the first copy.
  [[nodiscard]] std::optional<std::string> clipboard_text() const;
  [[nodiscard]] std::optional<RgbaImage> clipboard_image() const;
  // Canonical texts of the registered shortcuts, sorted.
  [[nodiscard]] std::vector<std::string> shortcuts() const;
  // The user presses (or releases) a combination; false when nothing is registered for it.
  bool press(std::string_view accelerator, KeyState state = KeyState::kPressed);
  // Another program holds this combination: registering it fails.
  void take_by_other_program(std::string_view accelerator);
  // Moves the fake clock on; jobs of dispatch_after that fall due become runnable.
  void advance(std::chrono::milliseconds by);
  // Runs queued and due jobs (and the jobs they queue) on the calling thread; returns how many.
  std::size_t run_pending();
  // A page of `label` calls `cmd`: returns the answer, draining the main queue while it waits
  // (up to `timeout`, for commands that answer from a task).
  CommandAnswer invoke(std::string_view label, std::string_view cmd, std::string_view args_json = "{}",
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // A page of `label` emits an event through its bridge.
  CommandAnswer page_emit(std::string_view label, std::string_view name, std::string_view payload_json);
  // Events delivered to the page of `label`, oldest first.
  [[nodiscard]] std::vector<PageEvent> page_events(std::string_view label) const;
  // The user presses the window's close button.
  void user_close(std::string_view label);
  void change_scale(std::string_view label, double scale);
  // The window manager put the window in (or out of) full screen.
  void set_fullscreen(std::string_view label, bool on);
  // The window's page finished loading.
  void finish_load(std::string_view label);
  // The user holds down (or lets go of) a mouse button over the window's page.
  void hold_button(std::string_view label, bool held);
  // How many window drags the window was handed to the window manager for.
  [[nodiscard]] int drags_started(std::string_view label) const;
  // The window's page navigates elsewhere (e.g. a bridged window follows an outside link).
  void navigate(std::string_view label, std::string url);

 protected:
  void post_to_page(std::string_view label, std::string_view name, std::string_view payload) override;

 private:
  struct Timed {
    std::chrono::milliseconds due;
    std::uint64_t seq;
    std::function<void()> job;
  };
  template <class F>
  base::Result<void> update(std::string_view label, F&& f);
  void send(std::string_view label, std::string message, std::function<void(std::string)> reply);

  std::thread::id main_thread_;
  std::atomic<bool> draws_transparency_{true};
  std::atomic<bool> shows_every_title_{false};
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> queue_;
  std::vector<Timed> timed_;
  std::uint64_t seq_ = 0;
  std::chrono::milliseconds now_{0};
  std::map<std::string, WindowState, std::less<>> windows_;
  std::map<std::string, std::vector<PageEvent>, std::less<>> page_events_;
  std::vector<MonitorInfo> monitors_;
  std::optional<std::pair<int, int>> pointer_;
  std::map<std::string, ShortcutHandler, std::less<>> shortcuts_;
  std::vector<std::string> taken_elsewhere_;
  std::map<std::string, bool, std::less<>> button_held_;
  std::map<std::string, int, std::less<>> drags_;
  std::optional<std::string> clipboard_text_;
  std::optional<RgbaImage> clipboard_image_;
  std::deque<std::pair<ConfirmRequest, std::function<void(bool)>>> confirmations_;
};

}  // namespace glimmerbox::app::fakes
