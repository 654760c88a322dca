#pragma once
// Broadcast ring: every receiver sees every value sent after it subscribed, as long as it keeps
// up. Sending never waits: the ring keeps the newest `capacity` values and overwrites the
// oldest, and a receiver that fell behind is told how many values it missed (kLagged) before it
// continues with the oldest value still held. A capture thread can therefore publish to slow
// consumers without ever being slowed by them.
//
// A value is released as soon as every receiver that was subscribed when it was sent has read it
// (or is gone): only new receivers could want it then, and they start with the next value. So
// consumers that keep up hold no more than the values they have not read, whatever the capacity,
// while a slow one still finds up to `capacity` values it has not seen.
//
// Senders are copyable; each Receiver has its own position and is used by one consumer at a
// time. All operations are thread-safe. When every sender is gone, receivers drain what they
// have not seen and then get kClosed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

struct BroadcastRecvError {
  enum class Kind { kLagged, kClosed };
  Kind kind;
  std::uint64_t missed = 0;  // for kLagged: values overwritten before this receiver read them

  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

template <class T>
using BroadcastResult = std::expected<T, BroadcastRecvError>;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}

  // Outer empty: nothing new yet.
  std::optional<BroadcastResult<T>> try_read(std::uint64_t& next) {
    std::lock_guard lock(mutex);
    if (next < head) {
      const std::uint64_t oldest = head > ring.size() ? head - ring.size() : 0;
      if (next < oldest) {
        const std::uint64_t missed = oldest - next;
        next = oldest;
        return BroadcastResult<T>(std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::kLagged, missed}));
      }
      Slot& slot = ring[next++ % ring.size()];
      // Every receiver counted in `unread` reads the slot once, so it still holds the value.
      if (--slot.unread > 0) return BroadcastResult<T>(*slot.value);
      BroadcastResult<T> last(std::move(*slot.value));
      slot.value.reset();
      return last;
    }
    if (senders == 0) {
      return BroadcastResult<T>(std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::kClosed, 0}));
    }
    return std::nullopt;
  }

  // A receiver at `next` goes: the values it has not read no longer wait for it.
  void leave(std::uint64_t next) {
    std::lock_guard lock(mutex);
    --receivers;
    const std::uint64_t oldest = head > ring.size() ? head - ring.size() : 0;
    for (std::uint64_t seq = std::max(next, oldest); seq < head; ++seq) {
      Slot& slot = ring[seq % ring.size()];
      if (--slot.unread == 0) slot.value.reset();
    }
  }

  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers subscribed at the send that have not read it yet
  };

  std::mutex mutex;
  std::vector<Slot> ring;
  std::uint64_t head = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  Notifier notifier;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (state_) state_->leave(next_);
  }

  Task<BroadcastResult<T>> recv() {
    auto state = state_;
    auto r = co_await wait_for_value(state->notifier, kNoDeadline, [&] { return state->try_read(next_); });
    co_return std::move(*r);
  }

  // As recv(), giving up at `deadline`: outer nullopt when it passed with nothing new. Cheaper
  // than wrapping recv() in a time limit, for a consumer that wakes up often.
  Task<std::optional<BroadcastResult<T>>> recv_until(Deadline deadline) {
    auto state = state_;
    co_return co_await wait_for_value(state->notifier, deadline, [&] { return state->try_read(next_); });
  }

  // Outer nullopt when `deadline` passed with nothing new.
  std::optional<BroadcastResult<T>> recv_blocking(Deadline deadline = kNoDeadline) {
    return wait_for_value_blocking(state_->notifier, deadline, [&] { return state_->try_read(next_); });
  }

  std::optional<BroadcastResult<T>> try_recv() { return state_->try_read(next_); }

  // A new receiver of the same ring, starting with the next value sent.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

 private:
  template <class U>
  friend class BroadcastSender;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->head;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  // A ring holding the newest `capacity` (at least 1) values.
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->notifier.notify_all();
  }

  // Never waits. Returns how many receivers were subscribed (0: the value reached nobody).
  std::size_t send(T value) const {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      auto& slot = state_->ring[state_->head % state_->ring.size()];
      // With nobody subscribed the value reaches nobody: later receivers start after it.
      if (receivers > 0) {
        slot.value = std::move(value);
      } else {
        slot.value.reset();
      }
      slot.unread = receivers;
      ++state_->head;
    }
    state_->notifier.notify_all();
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace glimmerbox::base
