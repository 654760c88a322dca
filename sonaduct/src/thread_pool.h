#pragma once
// The engine's process-wide worker pool. One job at a time: the caller's thread is thread 0 and
// runs its share too, so a pool of n threads starts n - 1 workers. The engine's process-wide
// lock (qwen_asr.cpp) guarantees a single poster; set_pool_threads must not run while a job is
// posted.

#include <cstddef>
#include <type_traits>

namespace glimmerbox::sonaduct {

inline constexpr int kMaxPoolThreads = 16;

// A job receives its thread index (0 = the caller), the thread count and its argument.
using PoolJob = void (*)(int thread, int threads, void* arg);

// Joins the old workers, then starts count - 1 new ones (count clamped to 1..16). Also sets the
// thread count of the linear-algebra library, which runs while the pool is idle.
void set_pool_threads(int count);
// Threads that really run (a worker that failed to start is not counted).
int pool_threads();
// Runs `job` on every thread and returns when all have finished.
void pool_run(PoolJob job, void* arg);
// Logical processors of the machine, at least 1.
int cpu_count();

// The items [begin, end) thread `thread` of `threads` handles out of `items`: contiguous chunks
// of ceil(items / threads); empty for the last threads when items are few.
struct ItemRange {
  std::size_t begin;
  std::size_t end;
};
inline ItemRange split_items(std::size_t items, int thread, int threads) {
  const std::size_t chunk = (items + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads);
  std::size_t begin = chunk * static_cast<std::size_t>(thread);
  std::size_t end = begin + chunk;
  if (begin > items) begin = items;
  if (end > items) end = items;
  return {begin, end};
}

// Runs fn(begin, end) over the items split across the pool. fn must not throw.
template <class Fn>
void pool_for(std::size_t items, Fn&& fn) {
  struct Arg {
    std::size_t items;
    std::remove_reference_t<Fn>* fn;
  } arg{items, &fn};
  pool_run(
      [](int t, int n, void* p) {
        auto* a = static_cast<Arg*>(p);
        const ItemRange r = split_items(a->items, t, n);
        if (r.begin < r.end) (*a->fn)(r.begin, r.end);
      },
      &arg);
}

}  // namespace glimmerbox::sonaduct
