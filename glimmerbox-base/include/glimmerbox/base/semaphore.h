#pragma once
// Counting semaphore for coroutines and threads, e.g. to bound how many ffmpeg processes or
// database writers run at once. A Permit gives its unit back when dropped. Thread-safe; the
// semaphore must outlive its permits.

#include <cstddef>
#include <mutex>
#include <optional>

#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

class Semaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->add_permits(1);
    }
    Semaphore* owner_;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Task<Permit> acquire();
  // Empty when `deadline` passed first.
  Task<std::optional<Permit>> acquire_until(Deadline deadline);
  std::optional<Permit> acquire_blocking(Deadline deadline = kNoDeadline);
  std::optional<Permit> try_acquire();

  void add_permits(std::size_t n);
  std::size_t available() const;

 private:
  std::optional<Permit> try_take();

  mutable std::mutex mutex_;
  std::size_t available_;
  Notifier notifier_;
};

}  // namespace glimmerbox::base
