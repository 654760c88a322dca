#include "fake_input_platform.h"

namespace glimmerbox::a11y::testing {

void FakeInputPlatform::push(RawInput input) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(input);
  }
  cv_.notify_all();
}
void FakeInputPlatform::set_clipboard(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
}
void FakeInputPlatform::set_foreground(std::optional<WindowRef> window) {
  std::lock_guard lock(mutex_);
  foreground_ = std::move(window);
}
void FakeInputPlatform::set_app_name(std::int32_t pid, std::string name) {
  std::lock_guard lock(mutex_);
  app_names_[pid] = std::move(name);
}
void FakeInputPlatform::set_start_error(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  start_error_ = std::move(message);
}
bool FakeInputPlatform::drained() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

base::Result<void> FakeInputPlatform::start() {
  std::lock_guard lock(mutex_);
  if (start_error_) return base::fail(base::ErrorCode::kUnavailable, *start_error_);
  return {};
}
std::optional<RawInput> FakeInputPlatform::next_input(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || interrupted_; });
  if (queue_.empty()) return std::nullopt;
  RawInput out = queue_.front();
  queue_.pop_front();
  return out;
}
void FakeInputPlatform::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}
std::optional<std::string> FakeInputPlatform::clipboard_text() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}
std::optional<WindowRef> FakeInputPlatform::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}
std::optional<std::string> FakeInputPlatform::app_name_for_pid(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = app_names_.find(pid);
  if (it == app_names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace glimmerbox::a11y::testing
