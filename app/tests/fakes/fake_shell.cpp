#include "fake_shell.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace glimmerbox::app::fakes {
namespace {

base::Error no_window(std::string_view label) {
  return base::Error(base::ErrorCode::kNotFound, "window not found: " + std::string(label));
}

}  // namespace

FakeShell::FakeShell() : main_thread_(std::this_thread::get_id()) {
  monitors_.push_back(MonitorInfo{"fake-0", 0, 0, 1920, 1080, 1.0, true});
}

FakeShell::~FakeShell() = default;

void FakeShell::dispatch(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  queued_.notify_all();
}

void FakeShell::dispatch_after(std::chrono::milliseconds delay, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    timed_.push_back(Timed{now_ + delay, seq_++, std::move(job)});
  }
  queued_.notify_all();
}

bool FakeShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void FakeShell::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

std::size_t FakeShell::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else {
        // The earliest due timer, in the order they were scheduled among equal due times.
        auto due = timed_.end();
        for (auto it = timed_.begin(); it != timed_.end(); ++it) {
          if (it->due > now_) continue;
          if (due == timed_.end() || std::tie(it->due, it->seq) < std::tie(due->due, due->seq)) due = it;
        }
        if (due == timed_.end()) return ran;
        job = std::move(due->job);
        timed_.erase(due);
      }
    }
    job();
    ++ran;
  }
}

base::Result<void> FakeShell::create_window(const WindowOptions& options) {
  {
    std::lock_guard lock(mutex_);
    if (options.label.empty()) return base::fail(base::ErrorCode::kInvalidInput, "window label is empty");
    if (windows_.contains(options.label)) {
      return base::fail(base::ErrorCode::kAlreadyExists, "a window with label `" + options.label + "` already exists");
    }
    WindowState state;
    state.label = options.label;
    state.url = options.url;
    state.title = options.title;
    state.width = options.width;
    state.height = options.height;
    const MonitorInfo& screen = monitors_.empty() ? MonitorInfo{} : monitors_.front();
    state.x = options.x.value_or(screen.x + (screen.width - options.width) / 2);
    state.y = options.y.value_or(screen.y + (screen.height - options.height) / 2);
    state.visible = options.visible;
    state.decorations = options.decorations;
    state.always_on_top = options.always_on_top;
    state.skip_taskbar = options.skip_taskbar;
    state.transparent = options.transparent;
    state.bridge = is_app_page(options.url);
    state.page_scripts = state.bridge ? page_scripts().size() : 0;
    state.minimizable = options.minimizable;
    state.maximizable = options.maximizable;
    state.scale = screen.scale;
    state.min_width = options.min_width;
    state.min_height = options.min_height;
    state.max_width = options.max_width;
    state.max_height = options.max_height;
    state.all_workspaces = options.all_workspaces;
    windows_.emplace(options.label, std::move(state));
  }
  if (options.visible && options.focus) return focus(options.label);
  return {};
}

std::optional<WindowState> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, state] : windows_) labels.push_back(label);
  return labels;
}

template <class F>
base::Result<void> FakeShell::update(std::string_view label, F&& f) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  f(it->second);
  return {};
}

base::Result<void> FakeShell::show(std::string_view label) {
  return update(label, [](WindowState& w) {
    w.visible = true;
    w.minimized = false;
  });
}

base::Result<void> FakeShell::hide(std::string_view label) {
  return update(label, [](WindowState& w) { w.visible = false; });
}

base::Result<void> FakeShell::minimize(std::string_view label) {
  return update(label, [](WindowState& w) { w.minimized = true; });
}

base::Result<void> FakeShell::start_drag(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected(no_window(label));
  const auto held = button_held_.find(label);
  if (held == button_held_.end() || !held->second) {
    return base::fail(base::ErrorCode::kUnavailable, "no mouse button is held on window " + std::string(label));
  }
  ++drags_[std::string(label)];
  return {};
}

void FakeShell::hold_button(std::string_view label, bool held) {
  std::lock_guard lock(mutex_);
  button_held_[std::string(label)] = held;
}

int FakeShell::drags_started(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = drags_.find(label);
  return it == drags_.end() ? 0 : it->second;
}

base::Result<void> FakeShell::focus(std::string_view label) {
  std::vector<WindowEvent> events;
  {
    std::lock_guard lock(mutex_);
    const auto target = windows_.find(label);
    if (target == windows_.end()) return std::unexpected(no_window(label));
    for (auto& [name, state] : windows_) {
      const bool focused = name == label;
      if (state.focused != focused) {
        // As on a desktop: the window losing the focus hears of it before the one gaining it.
        const WindowEvent event{focused ? WindowEventKind::kFocused : WindowEventKind::kBlurred, name, state.scale};
        if (focused) {
          events.push_back(event);
        } else {
          events.insert(events.begin(), event);
        }
      }
      state.focused = focused;
    }
    target->second.visible = true;
    target->second.minimized = false;
  }
  for (const WindowEvent& event : events) notify_window_event(event);
  return {};
}

base::Result<void> FakeShell::request_close(std::string_view label) {
  if (!window(label)) return std::unexpected(no_window(label));
  if (close_vetoed(std::string(label))) return {};
  return destroy(label);
}

base::Result<void> FakeShell::destroy(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    windows_.erase(it);
  }
  notify_window_event(WindowEvent{WindowEventKind::kDestroyed, std::string(label), 1.0});
  return {};
}

base::Result<void> FakeShell::set_size(std::string_view label, int width, int height) {
  return update(label, [&](WindowState& w) {
    w.width = width;
    w.height = height;
  });
}

base::Result<void> FakeShell::set_position(std::string_view label, int x, int y) {
  return update(label, [&](WindowState& w) {
    w.x = x;
    w.y = y;
  });
}

base::Result<void> FakeShell::set_always_on_top(std::string_view label, bool on) {
  return update(label, [&](WindowState& w) { w.always_on_top = on; });
}

base::Result<void> FakeShell::set_skip_taskbar(std::string_view label, bool on) {
  return update(label, [&](WindowState& w) { w.skip_taskbar = on; });
}

base::Result<void> FakeShell::set_decorations(std::string_view label, bool on) {
  return update(label, [&](WindowState& w) { w.decorations = on; });
}

base::Result<void> FakeShell::set_click_through(std::string_view label, bool on) {
  return update(label, [&](WindowState& w) { w.click_through = on; });
}

std::vector<MonitorInfo> FakeShell::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

base::Result<void> FakeShell::set_clipboard_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_text_ = text;
  clipboard_image_.reset();
  return {};
}

base::Result<void> FakeShell::set_clipboard_image(const RgbaImage& image) {
  std::lock_guard lock(mutex_);
  clipboard_image_ = image;
  clipboard_text_.reset();
  return {};
}

std::optional<std::string> FakeShell::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_text_;
}

std::optional<RgbaImage> FakeShell::clipboard_image() const {
  std::lock_guard lock(mutex_);
  return clipboard_image_;
}

base::Result<void> FakeShell::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
  const std::string canonical = accelerator.canonical();
  std::lock_guard lock(mutex_);
  if (shortcuts_.contains(canonical) ||
      std::find(taken_elsewhere_.begin(), taken_elsewhere_.end(), canonical) != taken_elsewhere_.end()) {
    return base::fail(base::ErrorCode::kAlreadyExists, "shortcut " + canonical + " already registered");
  }
  shortcuts_.emplace(canonical, std::move(handler));
  return {};
}

base::Result<void> FakeShell::unregister_shortcut(const Accelerator& accelerator) {
  std::lock_guard lock(mutex_);
  if (shortcuts_.erase(accelerator.canonical()) == 0) {
    return base::fail(base::ErrorCode::kNotFound, "shortcut " + accelerator.canonical() + " is not registered");
  }
  return {};
}

void FakeShell::confirm(ConfirmRequest request, std::function<void(bool)> answer) {
  std::lock_guard lock(mutex_);
  confirmations_.emplace_back(std::move(request), std::move(answer));
}

std::vector<ConfirmRequest> FakeShell::confirmations() const {
  std::lock_guard lock(mutex_);
  std::vector<ConfirmRequest> open;
  for (const auto& [request, answer] : confirmations_) open.push_back(request);
  return open;
}

bool FakeShell::answer_confirmation(bool accepted) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mutex_);
    if (confirmations_.empty()) return false;
    answer = std::move(confirmations_.front().second);
    confirmations_.pop_front();
  }
  answer(accepted);
  return true;
}

void FakeShell::unregister_all_shortcuts() {
  std::lock_guard lock(mutex_);
  shortcuts_.clear();
}

std::vector<std::string> FakeShell::shortcuts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [canonical, handler] : shortcuts_) out.push_back(canonical);
  return out;
}

bool FakeShell::press(std::string_view accelerator, KeyState state) {
  const auto parsed = parse_accelerator(accelerator);
  if (!parsed) return false;
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = shortcuts_.find(parsed->canonical());
    if (it == shortcuts_.end()) return false;
    handler = it->second;
  }
  handler(state);
  return true;
}

void FakeShell::take_by_other_program(std::string_view accelerator) {
  const auto parsed = parse_accelerator(accelerator);
  if (!parsed) return;
  std::lock_guard lock(mutex_);
  taken_elsewhere_.push_back(parsed->canonical());
}

std::optional<std::pair<int, int>> FakeShell::pointer_position() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

void FakeShell::set_pointer(std::optional<std::pair<int, int>> position) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
}

void FakeShell::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakeShell::post_to_page(std::string_view label, std::string_view name, std::string_view payload) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  // Like a real page, only a bridged one has listeners to receive events.
  if (it == windows_.end() || !it->second.bridge) return;
  page_events_[std::string(label)].push_back(PageEvent{std::string(name), std::string(payload)});
}

std::vector<PageEvent> FakeShell::page_events(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = page_events_.find(label);
  return it == page_events_.end() ? std::vector<PageEvent>{} : it->second;
}

void FakeShell::send(std::string_view label, std::string message, std::function<void(std::string)> reply) {
  const std::optional<WindowState> state = window(label);
  // A window without the bridge has no way to post a message at all.
  if (!state || !state->bridge) {
    reply(R"({"err":"window has no bridge"})");
    return;
  }
  handle_page_message(std::string(label), state->url, message, std::move(reply));
}

CommandAnswer FakeShell::invoke(std::string_view label, std::string_view cmd, std::string_view args_json,
                                std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex mutex;
    std::optional<std::string> reply;
  };
  auto slot = std::make_shared<Slot>();
  std::string message = R"({"cmd":)" + nlohmann::json(std::string(cmd)).dump() + R"(,"args":)" +
                        std::string(args_json) + "}";
  send(label, std::move(message), [this, slot](std::string reply) {
    {
      std::lock_guard lock(slot->mutex);
      slot->reply = std::move(reply);
    }
    {
      // Wakes invoke() below, which waits on the queue's condition.
      std::lock_guard lock(mutex_);
    }
    queued_.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_pending();
    {
      std::lock_guard lock(slot->mutex);
      if (slot->reply) return decode_bridge_reply(*slot->reply);
    }
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("no answer in time"));
    queued_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

CommandAnswer FakeShell::page_emit(std::string_view label, std::string_view name, std::string_view payload_json) {
  std::optional<std::string> answer;
  std::string message = R"({"event":)" + nlohmann::json(std::string(name)).dump() + R"(,"payload":)" +
                        std::string(payload_json) + "}";
  send(label, std::move(message), [&](std::string reply) { answer = std::move(reply); });
  return answer ? decode_bridge_reply(*answer) : std::unexpected(std::string("no answer"));
}

void FakeShell::user_close(std::string_view label) { (void)request_close(label); }

void FakeShell::change_scale(std::string_view label, double scale) {
  if (update(label, [&](WindowState& w) { w.scale = scale; })) {
    notify_window_event(WindowEvent{WindowEventKind::kScaleChanged, std::string(label), scale});
  }
}

void FakeShell::set_fullscreen(std::string_view label, bool on) {
  (void)update(label, [&](WindowState& w) { w.fullscreen = on; });
}

void FakeShell::navigate(std::string_view label, std::string url) {
  (void)update(label, [&](WindowState& w) { w.url = std::move(url); });
}

}  // namespace glimmerbox::app::fakes

namespace glimmerbox::app::fakes {

void FakeShell::finish_load(std::string_view label) {
  notify_window_event(WindowEvent{WindowEventKind::kLoadFinished, std::string(label), 1.0});
}

}  // namespace glimmerbox::app::fakes
