#include "glimmerbox/base/notifier.h"

#include <condition_variable>
#include <functional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace glimmerbox::base {

namespace asio = boost::asio;
using boost::system::error_code;

// One waiting coroutine or thread. `notified` is the truth; `resume` and the condition variable
// only carry the wake-up to whoever sleeps. Whoever takes `resume` out under the mutex — the
// notifier, the deadline timer or a cancellation — is the one that completes the wait, so it
// completes exactly once.
struct Notifier::Waiter {
  std::mutex mutex;
  bool notified = false;
  bool accepted = false;
  bool in_list = false;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  std::move_only_function<void(error_code, bool)> resume;  // set while a coroutine sleeps
  std::condition_variable cv;                              // for threads

  std::move_only_function<void(error_code, bool)> take_resume() {
    std::lock_guard lock(mutex);
    return std::exchange(resume, nullptr);
  }
};

namespace {

// Completes a suspended wait on the waiting coroutine's own executor. The cancellation slot is
// cleared there too: slots may only be touched from the executor that owns them.
template <class Handler>
std::move_only_function<void(error_code, bool)> make_resume(Handler handler) {
  return [handler = std::move(handler)](error_code ec, bool notified) mutable {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), ec, notified]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, notified);
    });
  };
}

}  // namespace

Notifier::Notifier() = default;
Notifier::~Notifier() = default;

Notifier::Registration::Registration(Notifier* owner, std::shared_ptr<Waiter> waiter)
    : owner_(owner), waiter_(std::move(waiter)) {}

Notifier::Registration::Registration(Registration&& other) noexcept
    : owner_(other.owner_), waiter_(std::move(other.waiter_)) {}

Notifier::Registration::~Registration() {
  if (waiter_) owner_->unregister(*this);
}

Notifier::Registration Notifier::prepare() {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(mutex_);
  waiters_.push_back(waiter);
  waiter->position = std::prev(waiters_.end());
  waiter->in_list = true;
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  return Registration(this, std::move(waiter));
}

void Notifier::unregister(Registration& registration) {
  Waiter& waiter = *registration.waiter_;
  {
    std::lock_guard lock(mutex_);
    if (waiter.in_list) {
      waiters_.erase(waiter.position);
      waiter.in_list = false;
      waiting_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
  bool pass_on = false;
  {
    std::lock_guard lock(waiter.mutex);
    pass_on = waiter.notified && !waiter.accepted;
  }
  if (pass_on) notify_one();
}

void Notifier::deliver(Waiter& waiter) {
  std::move_only_function<void(error_code, bool)> resume;
  {
    std::lock_guard lock(waiter.mutex);
    waiter.notified = true;
    resume = std::exchange(waiter.resume, nullptr);
    waiter.cv.notify_one();
  }
  if (resume) resume(error_code{}, true);
}

void Notifier::notify_one() {
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) return;
    waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->in_list = false;
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
  }
  deliver(*waiter);
}

void Notifier::notify_all() {
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
    for (auto& waiter : woken) waiter->in_list = false;
    waiting_.fetch_sub(woken.size(), std::memory_order_seq_cst);
  }
  for (auto& waiter : woken) deliver(*waiter);
}

Task<bool> Notifier::wait(Registration& registration, Deadline deadline) {
  std::shared_ptr<Waiter> waiter = registration.waiter_;
  {
    std::lock_guard lock(waiter->mutex);
    if (waiter->notified) {
      waiter->accepted = true;
      co_return true;
    }
    if (deadline <= Clock::now()) co_return false;
  }
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> timer;
  if (deadline != kNoDeadline) timer.emplace(executor, deadline);

  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, bool)>(
      [&waiter, &timer](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        {
          std::unique_lock lock(waiter->mutex);
          if (!waiter->notified) {
            waiter->resume = make_resume(std::move(handler));
            lock.unlock();
            if (timer) {
              timer->async_wait([waiter](error_code ec) {
                if (ec) return;  // cancelled because the wait ended otherwise
                if (auto resume = waiter->take_resume()) resume(error_code{}, false);
              });
            }
            if (slot.is_connected()) {
              slot.assign([waiter](asio::cancellation_type) {
                if (auto resume = waiter->take_resume()) resume(asio::error::operation_aborted, false);
              });
            }
            return;
          }
        }
        // Notified between the check above and now.
        make_resume(std::move(handler))(error_code{}, true);
      },
      asio::use_awaitable);
  if (timer) timer->cancel();
  std::lock_guard lock(waiter->mutex);
  if (waiter->notified) waiter->accepted = true;
  co_return waiter->notified;
}

bool Notifier::wait_blocking(Registration& registration, Deadline deadline) {
  Waiter& waiter = *registration.waiter_;
  std::unique_lock lock(waiter.mutex);
  if (deadline == kNoDeadline) {
    waiter.cv.wait(lock, [&] { return waiter.notified; });
  } else {
    waiter.cv.wait_until(lock, deadline, [&] { return waiter.notified; });
  }
  if (waiter.notified) waiter.accepted = true;
  return waiter.notified;
}

}  // namespace glimmerbox::base
