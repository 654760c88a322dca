#include "glimmerbox/base/semaphore.h"

namespace glimmerbox::base {

std::optional<Semaphore::Permit> Semaphore::try_take() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(this);
}

Task<Semaphore::Permit> Semaphore::acquire() {
  auto permit = co_await wait_for_value(notifier_, kNoDeadline, [this] { return try_take(); });
  co_return std::move(*permit);
}

Task<std::optional<Semaphore::Permit>> Semaphore::acquire_until(Deadline deadline) {
  co_return co_await wait_for_value(notifier_, deadline, [this] { return try_take(); });
}

std::optional<Semaphore::Permit> Semaphore::acquire_blocking(Deadline deadline) {
  return wait_for_value_blocking(notifier_, deadline, [this] { return try_take(); });
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() { return try_take(); }

void Semaphore::add_permits(std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    available_ += n;
  }
  for (std::size_t i = 0; i < n; ++i) notifier_.notify_one();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace glimmerbox::base
