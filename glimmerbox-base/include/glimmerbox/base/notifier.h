#pragma once
// Notifier: the wake-up mechanism under every channel of the runtime, usable both from
// coroutines and from plain threads.
//
// A waiter registers *before* it re-checks its condition, so a notification sent between the
// check and the wait is never lost:
//
//   for (;;) {
//     if (try_take()) return;             // fast path
//     auto reg = notifier.prepare();      // from here on, notify_*() reaches us
//     if (try_take()) return;             // re-check: covers a notify that came before prepare
//     co_await notifier.wait(reg, deadline);
//   }
//
// A registration that received a notification but ends without accepting it (cancelled, timed
// out, or its owner found the condition true on the re-check) passes the notification on to the
// next waiter, so one waiter's cancellation cannot strand an item that another waiter wants.
// All members are thread-safe.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

class Notifier {
 public:
  struct Waiter;

  // A registered waiter; unregisters (and passes on an unaccepted notification) when dropped.
  class Registration {
   public:
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class Notifier;
    Registration(Notifier* owner, std::shared_ptr<Waiter> waiter);
    Notifier* owner_;
    std::shared_ptr<Waiter> waiter_;
  };

  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  [[nodiscard]] Registration prepare();

  // Suspends until notified (true) or the deadline passes (false). Cancellation of the
  // awaiting coroutine ends the wait with the usual operation_aborted exception.
  Task<bool> wait(Registration& registration, Deadline deadline);

  // The same for a thread outside the runtime.
  bool wait_blocking(Registration& registration, Deadline deadline);

  void notify_one();
  void notify_all();

 private:
  void unregister(Registration& registration);
  static void deliver(Waiter& waiter);

  std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  // Lets notify_*() skip the mutex when nobody waits, which is the common case on a busy channel.
  std::atomic<std::size_t> waiting_{0};
};

// Runs `try_take` (which returns std::optional<R>, empty meaning "not ready") until it yields a
// value or the deadline passes; empty on deadline.
template <class TryTake>
auto wait_for_value(Notifier& notifier, Deadline deadline, TryTake try_take)
    -> Task<decltype(try_take())> {
  for (;;) {
    if (auto value = try_take()) co_return value;
    auto registration = notifier.prepare();
    if (auto value = try_take()) co_return value;
    if (!co_await notifier.wait(registration, deadline)) co_return try_take();
  }
}

template <class TryTake>
auto wait_for_value_blocking(Notifier& notifier, Deadline deadline, TryTake try_take)
    -> decltype(try_take()) {
  for (;;) {
    if (auto value = try_take()) return value;
    auto registration = notifier.prepare();
    if (auto value = try_take()) return value;
    if (!notifier.wait_blocking(registration, deadline)) return try_take();
  }
}

}  // namespace glimmerbox::base
