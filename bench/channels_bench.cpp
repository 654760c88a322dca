// Messages per second through the runtime's bounded channel and broadcast ring, against a plain
// std::mutex + std::deque queue with a condition variable (the baseline), with 1 and 4
// producers and one consumer. Every variant moves the same number of 64-bit messages through
// the same capacity.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/runtime.h"

namespace {

using namespace glimmerbox::base;

constexpr std::size_t kCapacity = 1024;
constexpr std::int64_t kMessages = 200'000;

// The baseline: what one would write without a runtime.
class MutexQueue {
 public:
  void push(std::uint64_t v) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return queue_.size() < kCapacity; });
    queue_.push_back(v);
    lock.unlock();
    not_empty_.notify_one();
  }
  std::uint64_t pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty(); });
    auto v = queue_.front();
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<std::uint64_t> queue_;
};

void BM_MutexDequeBaseline(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    MutexQueue q;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (std::int64_t i = 0; i < kMessages / producers; ++i) q.push(static_cast<std::uint64_t>(i));
      });
    }
    std::uint64_t sum = 0;
    for (std::int64_t i = 0; i < kMessages / producers * producers; ++i) sum += q.pop();
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (kMessages / producers * producers));
}

// Threads on both ends, through the blocking calls: the same shape as the baseline.
void BM_ChannelThreads(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = make_channel<std::uint64_t>(kCapacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([tx = tx, producers] {
        for (std::int64_t i = 0; i < kMessages / producers; ++i) {
          if (!tx.send_blocking(static_cast<std::uint64_t>(i))) std::abort();
        }
      });
    }
    { auto drop = std::move(tx); }
    std::uint64_t sum = 0;
    while (auto v = rx.recv_blocking()) {
      if (!*v) break;
      sum += **v;
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (kMessages / producers * producers));
}

// Coroutines on both ends, on a runtime with one worker per producer plus one.
void BM_ChannelTasks(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Runtime runtime(RuntimeOptions{.worker_threads = static_cast<std::size_t>(producers + 1), .blocking_threads = 1});
  for (auto _ : state) {
    auto [tx, rx] = make_channel<std::uint64_t>(kCapacity);
    for (int p = 0; p < producers; ++p) {
      runtime.spawn([](Sender<std::uint64_t> out, std::int64_t n) -> Task<void> {
        for (std::int64_t i = 0; i < n; ++i) co_await out.send(static_cast<std::uint64_t>(i));
      }(tx, kMessages / producers));
    }
    { auto drop = std::move(tx); }
    auto sum = runtime.block_on([](Receiver<std::uint64_t>& in) -> Task<std::uint64_t> {
      std::uint64_t s = 0;
      while (auto v = co_await in.recv()) s += *v;
      co_return s;
    }(rx));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (kMessages / producers * producers));
}

// The ring never makes producers wait, so a consumer slower than its producers misses values;
// the figure is values sent per second, with the share the consumer saw as a counter.
void BM_BroadcastThreads(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  double seen_total = 0;
  for (auto _ : state) {
    std::optional<BroadcastSender<std::uint64_t>> tx(std::in_place, kCapacity);
    auto rx = tx->subscribe();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([sender = *tx, producers] {
        for (std::int64_t i = 0; i < kMessages / producers; ++i) sender.send(static_cast<std::uint64_t>(i));
      });
    }
    tx.reset();
    std::uint64_t seen = 0, missed = 0;
    for (;;) {
      auto r = rx.recv_blocking();
      if (!r) continue;
      if (*r) {
        ++seen;
      } else if (r->error().kind == BroadcastRecvError::Kind::kLagged) {
        missed += r->error().missed;
      } else {
        break;
      }
    }
    for (auto& t : threads) t.join();
    seen_total += static_cast<double>(seen) / static_cast<double>(seen + missed);
  }
  state.counters["seen_share"] = seen_total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * (kMessages / producers * producers));
}

BENCHMARK(BM_MutexDequeBaseline)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelThreads)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelTasks)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BroadcastThreads)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
