#pragma once
// Bounded multi-producer channel. Senders wait (up to a deadline) while the channel is full, so
// a slow consumer slows its producers down instead of growing memory without bound.
//
// Closing: when every Sender is gone, the Receiver drains what is queued and then gets nullopt;
// when the Receiver is gone (or closed), sends fail with kClosed and queued items are dropped.
// Senders are copyable and thread-safe; the Receiver is move-only and meant for one consumer
// at a time. Coroutine calls (Task) and blocking calls for plain threads may be mixed.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

enum class TrySend { kSent, kFull, kClosed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  // Pushes when there is room; `value` is moved from only on kSent.
  TrySend try_push(T& value) {
    {
      std::lock_guard lock(mutex);
      if (!receiver_open) return TrySend::kClosed;
      if (queue.size() >= capacity) return TrySend::kFull;
      queue.push_back(std::move(value));
    }
    not_empty.notify_one();
    return TrySend::kSent;
  }

  // Outer empty: nothing yet; inner empty: closed and drained.
  std::optional<std::optional<T>> try_pop() {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) {
        if (senders == 0) return std::optional<T>();  // closed and drained
        return std::nullopt;
      }
      value.emplace(std::move(queue.front()));
      queue.pop_front();
    }
    not_full.notify_one();
    return value;
  }

  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;
  Notifier not_empty;
  Notifier not_full;
};

inline Error channel_closed() { return Error(ErrorCode::kClosed, "channel closed"); }
inline Error channel_send_timeout() { return Error(ErrorCode::kTimeout, "channel full: send timed out"); }

// The sending loop shared by the coroutine and the blocking send.
template <class T>
auto send_attempt(ChannelState<T>& state, T& value) {
  return [&state, &value]() -> std::optional<TrySend> {
    TrySend r = state.try_push(value);
    if (r == TrySend::kFull) return std::nullopt;
    return r;
  };
}

template <class T>
Result<void> send_outcome(std::optional<TrySend> r) {
  if (!r) return fail(channel_send_timeout());
  if (*r == TrySend::kClosed) return fail(channel_closed());
  return {};
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full; kTimeout once `deadline` passes, kClosed when the
  // receiver is gone. The value is dropped on failure.
  Task<Result<void>> send(T value, Deadline deadline = kNoDeadline) const {
    auto state = state_;
    // Fast path first: awaiting the waiting loop costs a coroutine frame per message.
    if (auto r = detail::send_attempt(*state, value)()) co_return detail::send_outcome<T>(r);
    auto r = co_await wait_for_value(state->not_full, deadline, detail::send_attempt(*state, value));
    co_return detail::send_outcome<T>(r);
  }

  Result<void> send_blocking(T value, Deadline deadline = kNoDeadline) const {
    auto r = wait_for_value_blocking(state_->not_full, deadline, detail::send_attempt(*state_, value));
    return detail::send_outcome<T>(r);
  }

  // Never waits. `value` is moved from only when it was sent, so the caller may retry it.
  TrySend try_send(T&& value) const { return state_->try_push(value); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void add_sender() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; nullopt once every sender is gone and the queue is drained.
  Task<std::optional<T>> recv() {
    auto state = state_;
    if (auto r = state->try_pop()) co_return std::move(*r);
    auto r = co_await wait_for_value(state->not_empty, kNoDeadline, [&] { return state->try_pop(); });
    co_return std::move(*r);
  }

  // As recv(), giving up at `deadline`: outer nullopt on time-out.
  Task<std::optional<std::optional<T>>> recv_until(Deadline deadline) {
    auto state = state_;
    co_return co_await wait_for_value(state->not_empty, deadline, [&] { return state->try_pop(); });
  }

  std::optional<std::optional<T>> recv_blocking(Deadline deadline = kNoDeadline) {
    return wait_for_value_blocking(state_->not_empty, deadline, [&] { return state_->try_pop(); });
  }

  // Never waits: outer nullopt when nothing is queued (and senders remain).
  std::optional<std::optional<T>> try_recv() { return state_->try_pop(); }

  // Refuses further sends and drops what is queued.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      state_->queue.clear();
    }
    state_->not_full.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace glimmerbox::base
