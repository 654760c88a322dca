#include "thread_pool.h"

#include <cblas.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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
// chunk), then sleep on the condition variables. The mutex orders every sleep against the
// matching change, so no wake-up is lost.
//
// Chunks are claimed through one 64-bit word: the job's generation in the upper 32 bits, its
// chunk count in the next 16 and the next unclaimed chunk in the lowest 16. A claim is a
// compare-and-swap on the whole word, so a thread still looking at a finished job (it woke
// late) can never take a chunk of the next one: the generation no longer matches. Nothing else
// is read before a claim succeeds, and a successful claim keeps the job unfinished until that
// chunk is done, so the job and argument it then reads are still the poster's.
constexpr int kSpins = 4000;  // about 50-100 us of _mm_pause

struct Pool {
  std::mutex mutex;
  std::condition_variable posted;
  std::condition_variable finished;
  PoolJob job = nullptr;  // written before `claim` moves to the new generation (release)
  void* arg = nullptr;
  std::atomic<uint64_t> claim{0};
  std::atomic<int> chunks_done{0};
  std::atomic<unsigned long> generation{0};  // wakes the workers
  std::atomic<bool> shutdown{false};
  int threads = 1;  // the caller plus the workers that started; changed only with no job posted
  std::vector<std::thread> workers;
};

Pool& pool() {
  // Never destroyed: workers may still be parked when the process exits.
  static Pool* p = new Pool();
  return *p;
}

// Claims and runs chunks of job generation `gen` until none is left; true when this thread ran
// the job's last chunk.
bool run_chunks(Pool& p, uint32_t gen) {
  bool last = false;
  uint64_t word = p.claim.load(std::memory_order_acquire);
  while (static_cast<uint32_t>(word >> 32) == gen) {
    const int chunks = static_cast<int>((word >> 16) & 0xffff);
    const int chunk = static_cast<int>(word & 0xffff);
    if (chunk >= chunks) break;
    if (!p.claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
      continue;  // `word` now holds the current value
    p.job(chunk, chunks, p.arg);
    last = p.chunks_done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks;
    word = p.claim.load(std::memory_order_acquire);
  }
  return last;
}

void worker_main() {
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
    if (run_chunks(p, static_cast<uint32_t>(seen))) {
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
  p.claim.store(0, std::memory_order_release);
  p.threads = 1;

  count = std::clamp(count, 1, kMaxPoolThreads);
  for (int i = 1; i < count; ++i) {
    try {
      p.workers.emplace_back(worker_main);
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

void pool_run(PoolJob job, void* arg, int chunks) {
  Pool& p = pool();
  const int threads = p.threads;
  chunks = std::clamp(chunks <= 0 ? threads : chunks, 1, kMaxPoolChunks);
  if (threads <= 1) {
    for (int c = 0; c < chunks; ++c) job(c, chunks, arg);
    return;
  }
  uint32_t gen;
  {
    std::lock_guard lock(p.mutex);
    p.job = job;
    p.arg = arg;
    p.chunks_done.store(0, std::memory_order_relaxed);
    gen = static_cast<uint32_t>(p.generation.load(std::memory_order_relaxed) + 1);
    p.claim.store(static_cast<uint64_t>(gen) << 32 | static_cast<uint64_t>(chunks) << 16, std::memory_order_release);
    p.generation.fetch_add(1, std::memory_order_release);
  }
  p.posted.notify_all();
  run_chunks(p, gen);
  for (int spins = 0; spins < kSpins; ++spins) {
    if (p.chunks_done.load(std::memory_order_acquire) >= chunks) return;
    _mm_pause();
  }
  std::unique_lock lock(p.mutex);
  p.finished.wait(lock, [&] { return p.chunks_done.load(std::memory_order_acquire) >= chunks; });
}

int cpu_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

}  // namespace glimmerbox::sonaduct
