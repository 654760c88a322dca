#pragma once
// One-shot reply: exactly one value from one sender to one receiver, typically the answer to a
// request sent over a channel. Dropping the sender without sending tells the receiver kClosed,
// so a requester never waits for a reply that can no longer come. Thread-safe; both ends are
// move-only.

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
struct OneShotState {
  // Outer empty: not yet.
  std::optional<Result<T>> try_take() {
    std::lock_guard lock(mutex);
    if (value) {
      Result<T> r(std::move(*value));
      value.reset();
      taken = true;
      return r;
    }
    if (!sender_alive || taken) return Result<T>(fail(ErrorCode::kClosed, "reply sender dropped without a reply"));
    return std::nullopt;
  }

  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  Notifier notifier;
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  ~OneShotSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->notifier.notify_all();
  }

  // False (and the value dropped) when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->value || state_->taken) return false;
      state_->value.emplace(std::move(value));
    }
    state_->notifier.notify_all();
    return true;
  }

  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // The value, kClosed when the sender was dropped without sending, kTimeout after `deadline`.
  Task<Result<T>> recv(Deadline deadline = kNoDeadline) {
    auto state = state_;
    auto r = co_await wait_for_value(state->notifier, deadline, [&] { return state->try_take(); });
    if (!r) co_return fail(ErrorCode::kTimeout, "no reply before the deadline");
    co_return std::move(*r);
  }

  Result<T> recv_blocking(Deadline deadline = kNoDeadline) {
    auto r = wait_for_value_blocking(state_->notifier, deadline, [&] { return state_->try_take(); });
    if (!r) return fail(ErrorCode::kTimeout, "no reply before the deadline");
    return std::move(*r);
  }

  // Outer nullopt when no value has come yet.
  std::optional<Result<T>> try_recv() { return state_->try_take(); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace glimmerbox::base
