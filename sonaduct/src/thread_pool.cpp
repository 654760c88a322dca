#include "thread_pool.h"

#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "verbosity.h"

namespace glimmerbox::sonaduct {
namespace {

// Workers sleep on `posted` until the generation moves; each raises `done` after its share and
// the poster sleeps on `finished` until every running worker has reported.
struct Pool {
  std::mutex mutex;
  std::condition_variable posted;
  std::condition_variable finished;
  PoolJob job = nullptr;
  void* arg = nullptr;
  unsigned long generation = 0;
  int done = 0;
  bool shutdown = false;
  int threads = 1;  // the caller plus the workers that started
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
    PoolJob job;
    void* arg;
    int threads;
    {
      std::unique_lock lock(p.mutex);
      p.posted.wait(lock, [&] { return p.shutdown || p.generation != seen; });
      if (p.shutdown) return;
      seen = p.generation;
      job = p.job;
      arg = p.arg;
      threads = p.threads;
    }
    job(index, threads, arg);
    {
      std::lock_guard lock(p.mutex);
      if (++p.done == p.threads - 1) p.finished.notify_one();
    }
  }
}

}  // namespace

void set_pool_threads(int count) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    p.shutdown = true;
  }
  p.posted.notify_all();
  for (std::thread& t : p.workers) t.join();
  p.workers.clear();
  p.shutdown = false;
  p.generation = 0;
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
  // Workers read `threads` only after a job is posted, under the lock.
  {
    std::lock_guard lock(p.mutex);
    p.threads = static_cast<int>(p.workers.size()) + 1;
  }
  openblas_set_num_threads(p.threads);
  if (verbosity() >= 2) std::fprintf(stderr, "Thread pool: %d threads\n", p.threads);
}

int pool_threads() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.threads;
}

void pool_run(PoolJob job, void* arg) {
  Pool& p = pool();
  int threads;
  {
    std::lock_guard lock(p.mutex);
    threads = p.threads;
    if (threads > 1) {
      ++p.generation;
      p.job = job;
      p.arg = arg;
      p.done = 0;
    }
  }
  if (threads <= 1) {
    job(0, 1, arg);
    return;
  }
  p.posted.notify_all();
  job(0, threads, arg);
  std::unique_lock lock(p.mutex);
  p.finished.wait(lock, [&] { return p.done >= threads - 1; });
}

int cpu_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

}  // namespace glimmerbox::sonaduct
