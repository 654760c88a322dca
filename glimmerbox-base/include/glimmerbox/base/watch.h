#pragma once
// Watch channel: one current value that receivers read at any time and can wait to change.
// Intermediate values may be skipped; a receiver always sees the newest. Thread-safe; receivers
// are copyable, each remembering which version it has seen. When the sender is gone, changed()
// reports kClosed once the receiver has seen the last value.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  // Outer empty: no newer version yet; inner error: sender gone.
  std::optional<Result<void>> try_changed(std::uint64_t seen) {
    std::lock_guard lock(mutex);
    if (version != seen) return Result<void>{};
    if (!sender_alive) return Result<void>(fail(ErrorCode::kClosed, "watch sender dropped"));
    return std::nullopt;
  }

  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  Notifier notifier;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // The current value (a copy); does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a version newer than the last one seen and marks it seen.
  Task<Result<void>> changed() {
    auto state = state_;
    auto r = co_await wait_for_value(state->notifier, kNoDeadline, [&] { return state->try_changed(seen_); });
    mark_seen();
    co_return *r;
  }

  // Outer nullopt when `deadline` passed without a change.
  std::optional<Result<void>> changed_blocking(Deadline deadline = kNoDeadline) {
    auto r = wait_for_value_blocking(state_->notifier, deadline, [&] { return state_->try_changed(seen_); });
    if (r) mark_seen();
    return r;
  }

 private:
  template <class U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }
  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->notifier.notify_all();
  }

  // Replaces the value and wakes every receiver waiting in changed().
  void send(T value) const {
    modify([&](T& current) { current = std::move(value); });
  }

  // Changes the value in place under the channel's lock; `fn` must not call back into it.
  template <class Fn>
  void modify(Fn&& fn) const {
    {
      std::lock_guard lock(state_->mutex);
      std::forward<Fn>(fn)(state_->value);
      ++state_->version;
    }
    state_->notifier.notify_all();
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace glimmerbox::base
