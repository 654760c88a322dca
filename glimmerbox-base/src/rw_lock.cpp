#include "glimmerbox/base/rw_lock.h"

#include <optional>

namespace glimmerbox::base {

namespace {

// Counts a writer as waiting for as long as it waits, also when its task is cancelled there.
template <class Owner>
struct WaitingWriter {
  explicit WaitingWriter(Owner on_change) : change(std::move(on_change)) { change(1); }
  ~WaitingWriter() { change(-1); }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;
  Owner change;
};

}  // namespace

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (writer_ || waiting_writers_ > 0) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void RwLock::unlock_shared() {
  {
    std::lock_guard lock(mutex_);
    --readers_;
  }
  notifier_.notify_all();
}

void RwLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
  }
  notifier_.notify_all();
}

void RwLock::writer_waiting(int delta) {
  {
    std::lock_guard lock(mutex_);
    waiting_writers_ = static_cast<std::size_t>(static_cast<long long>(waiting_writers_) + delta);
  }
  // A writer that gave up waiting may have been what kept readers out.
  if (delta < 0) notifier_.notify_all();
}

Task<RwLock::ReadGuard> RwLock::read() {
  auto guard = co_await wait_for_value(notifier_, kNoDeadline, [this] { return try_read(); });
  co_return std::move(*guard);
}

Task<RwLock::WriteGuard> RwLock::write() {
  if (auto guard = try_write()) co_return std::move(*guard);
  WaitingWriter waiting([this](int delta) { writer_waiting(delta); });
  auto guard = co_await wait_for_value(notifier_, kNoDeadline, [this] { return try_write(); });
  co_return std::move(*guard);
}

RwLock::ReadGuard RwLock::read_blocking() {
  return std::move(*wait_for_value_blocking(notifier_, kNoDeadline, [this] { return try_read(); }));
}

RwLock::WriteGuard RwLock::write_blocking() {
  if (auto guard = try_write()) return std::move(*guard);
  WaitingWriter waiting([this](int delta) { writer_waiting(delta); });
  return std::move(*wait_for_value_blocking(notifier_, kNoDeadline, [this] { return try_write(); }));
}

}  // namespace glimmerbox::base
