#pragma once
// Asynchronous read-write lock for coroutines: many readers at once or one writer. A writer
// that waits keeps new readers out, so a writer (say, wiping keys while uploads run) gets in as
// soon as the readers already inside have let go, however many more keep arriving.
//
// Guards release their hold when dropped; they may move between tasks and threads. The lock
// must outlive its guards. Thread-safe.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

class RwLock {
 public:
  // A hold on the lock, shared (kWrite false) or exclusive, given back when dropped.
  template <bool kWrite>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (owner_ == nullptr) return;
      RwLock* owner = std::exchange(owner_, nullptr);
      if constexpr (kWrite) {
        owner->unlock();
      } else {
        owner->unlock_shared();
      }
    }

   private:
    friend class RwLock;
    explicit Guard(RwLock* owner) : owner_(owner) {}
    RwLock* owner_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Waits while a writer holds the lock or waits for it.
  [[nodiscard]] Task<ReadGuard> read();
  // Waits until no reader or writer holds it.
  [[nodiscard]] Task<WriteGuard> write();

  // The same for a thread outside the runtime.
  [[nodiscard]] ReadGuard read_blocking();
  [[nodiscard]] WriteGuard write_blocking();

 private:
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  void unlock_shared();
  void unlock();
  void writer_waiting(int delta);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  std::size_t waiting_writers_ = 0;
  bool writer_ = false;
  Notifier notifier_;
};

}  // namespace glimmerbox::base
