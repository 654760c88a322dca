#pragma once
// The engine's process-wide worker pool. One job at a time, cut into chunks that the caller's
// thread and the workers claim one by one: a job is finished when every chunk has run, not when
// every thread has, so a worker the operating system has not scheduled (a busy machine) leaves
// its chunks to the others instead of holding up the decoding step, which posts about 140 jobs
// per token. The engine's process-wide lock (qwen_asr.cpp) guarantees a single poster;
// set_pool_threads must not run while a job is posted.

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace glimmerbox::sonaduct {

inline constexpr int kMaxPoolThreads = 16;

// A job receives its chunk index, the chunk count and its argument. Which thread runs a chunk
// is not fixed.
using PoolJob = void (*)(int chunk, int chunks, void* arg);

// Joins the old workers, then starts count - 1 new ones (count clamped to 1..16). Also sets the
// thread count of the linear-algebra library, which runs while the pool is idle.
void set_pool_threads(int count);
// Threads that really run (a worker that failed to start is not counted).
int pool_threads();
// Runs `job` once for each chunk 0 .. chunks - 1 (0 means one per thread, at most
// kMaxPoolChunks) and returns when all have finished.
inline constexpr int kMaxPoolChunks = 256;
void pool_run(PoolJob job, void* arg, int chunks = 0);
// Logical processors of the machine, at least 1.
int cpu_count();

// The items [begin, end) chunk `thread` of `threads` covers out of `items`: contiguous pieces of
// ceil(items / threads); empty for the last ones when items are few.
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

// Chunks per thread of a pool_for: enough that the others absorb a stalled thread's share in
// small pieces, few enough that each chunk still streams a long run of rows.
inline constexpr int kChunksPerThread = 4;
static_assert(kMaxPoolThreads * kChunksPerThread <= kMaxPoolChunks);

// Runs fn(begin, end) over the items split across the pool. fn must not throw.
template <class Fn>
void pool_for(std::size_t items, Fn&& fn) {
  if (items == 0) return;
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
      &arg, static_cast<int>(std::min<std::size_t>(items, static_cast<std::size_t>(pool_threads()) * kChunksPerThread)));
}

}  // namespace glimmerbox::sonaduct
