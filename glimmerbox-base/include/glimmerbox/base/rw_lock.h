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
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { release(); }
    void release();

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* owner) : owner_(owner) {}
    RwLock* owner_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { release(); }
    void release();

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* owner) : owner_(owner) {}
    RwLock* owner_;
  };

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
