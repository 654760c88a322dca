#include "thread_pool.h"

#include <cblas.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "verbosity.h"

namespace glimmerbox::sonaduct {
namespace {

// One decoding step posts a handful of jobs per layer, each a fraction of a millisecond: waking
// sleeping threads through the kernel for every job would cost more than the work. So both
// sides spin briefly on atomics first (workers for the next job, the poster for the last
// worker), then sleep on the condition variables. The mutex orders every sleep against the
// matching change, so no wake-up is lost.
constexpr int kSpins = 4000;  // about 50-100 us of _mm_pause

struct Pool {
  std::mutex mutex;
  std::condition_variable posted;
  std::condition_variable finished;
  PoolJob job = nullptr;                  // written before `generation` moves (release)
  void* arg = nullptr;
  std::atomic<unsigned long> generation{0};
  std::atomic<int> done{0};
  std::atomic<bool> shutdown{false};
  int threads = 1;  // the caller plus the workers that started; changed only with no job posted
  std::vector<std::thread> workers;
};

Pool& pool() {
  // Never destroyed: workers may still be parked when the process exits.
  static Pool* p = new Pool();
  return *p;
}

void worker_main(int index) {
  Pool& p = pool();
  unsigned long seen = 0;
  while (true) {
    int spins = 0;
    while (p.generation.load(std::memory_order_acquire) == seen && !p.shutdown.load(std::memory_order_acquire) &&
           spins < kSpins) {
      _mm_pause();
      ++spins;
    }
    if (p.generation.load(std::memory_order_acquire) == seen) {
      std::unique_lock lock(p.mutex);
      p.posted.wait(lock, [&] {
        return p.shutdown.load(std::memory_order_relaxed) || p.generation.load(std::memory_order_relaxed) != seen;
      });
    }
    if (p.shutdown.load(std::memory_order_acquire)) return;
    seen = p.generation.load(std::memory_order_acquire);
    p.job(index, p.threads, p.arg);
    if (p.done.fetch_add(1, std::memory_order_acq_rel) + 1 == p.threads - 1) {
      std::lock_guard lock(p.mutex);
      p.finished.notify_one();
    }
  }
}

}  // namespace

void set_pool_threads(int count) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    p.shutdown.store(true, std::memory_order_release);
  }
  p.posted.notify_all();
  for (std::thread& t : p.workers) t.join();
  p.workers.clear();
  p.shutdown.store(false, std::memory_order_release);
  p.generation.store(0, std::memory_order_release);
  p.threads = 1;

  count = std::clamp(count, 1, kMaxPoolThreads);
  for (int i = 1; i < count; ++i) {
    try {
      // Index i is handed over by value, so a failed start leaves nothing behind.
      p.workers.emplace_back(worker_main, static_cast<int>(p.workers.size()) + 1);
    } catch (const std::system_error&) {
      break;
    }
  }
  // Workers read `threads` only after a job is posted (the generation's release orders it).
  p.threads = static_cast<int>(p.workers.size()) + 1;
  openblas_set_num_threads(p.threads);
  if (verbosity() >= 2) std::fprintf(stderr, "Thread pool: %d threads\n", p.threads);
}

int pool_threads() { return pool().threads; }

void pool_run(PoolJob job, void* arg) {
  Pool& p = pool();
  const int threads = p.threads;
  if (threads <= 1) {
    job(0, 1, arg);
    return;
  }
  {
    std::lock_guard lock(p.mutex);
    p.job = job;
    p.arg = arg;
    p.done.store(0, std::memory_order_relaxed);
    p.generation.fetch_add(1, std::memory_order_release);
  }
  p.posted.notify_all();
  job(0, threads, arg);
  for (int spins = 0; spins < kSpins; ++spins) {
    if (p.done.load(std::memory_order_acquire) >= threads - 1) return;
    _mm_pause();
  }
  std::unique_lock lock(p.mutex);
  p.finished.wait(lock, [&] { return p.done.load(std::memory_order_acquire) >= threads - 1; });
}

int cpu_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

}  // namespace glimmerbox::sonaduct
