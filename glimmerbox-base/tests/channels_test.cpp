#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/oneshot.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/base/watch.h"

namespace glimmerbox::base {
namespace {

using namespace std::chrono_literals;

class ChannelsTest : public ::testing::Test {
 protected:
  Runtime runtime_{RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
};

TEST_F(ChannelsTest, ManyProducersDeliverEveryValueOnceInPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);  // small capacity: producers must wait
  for (int p = 0; p < kProducers; ++p) {
    runtime_.spawn([](Sender<std::pair<int, int>> out, int id) -> Task<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        auto sent = co_await out.send({id, i});
        EXPECT_TRUE(sent.has_value());
      }
    }(tx, p));
  }
  { auto drop = std::move(tx); }  // only the producers hold senders now
  std::vector<int> next(kProducers, 0);
  int total = runtime_.block_on([](Receiver<std::pair<int, int>>& in, std::vector<int>& expect) -> Task<int> {
    int n = 0;
    while (auto item = co_await in.recv()) {
      EXPECT_EQ(item->second, expect[item->first]++) << "producer " << item->first << " out of order";
      ++n;
    }
    co_return n;
  }(rx, next));
  EXPECT_EQ(total, kProducers * kPerProducer);
}

TEST_F(ChannelsTest, SendWaitsUntilDeadlineWhenFull) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::kSent);
  int kept = 2;
  EXPECT_EQ(tx.try_send(std::move(kept)), TrySend::kFull);
  EXPECT_EQ(kept, 2) << "a refused value must stay with the caller";

  const auto start = Clock::now();
  auto r = runtime_.block_on(tx.send(3, deadline_after(60ms)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::kTimeout);
  EXPECT_GE(Clock::now() - start, 60ms);

  // Room made by the receiver lets a waiting sender through before its deadline.
  std::thread consumer([&rx] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rx.recv_blocking().value(), 1);
  });
  EXPECT_TRUE(runtime_.block_on(tx.send(4, deadline_after(5s))).has_value());
  consumer.join();
  EXPECT_EQ(rx.try_recv().value().value(), 4);
}

TEST_F(ChannelsTest, ClosingEitherEnd) {
  {
    auto [tx, rx] = make_channel<int>(4);
    ASSERT_TRUE(tx.send_blocking(7).has_value());
    { auto gone = std::move(tx); }
    auto first = rx.recv_blocking();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, 7) << "queued values are drained after the senders are gone";
    auto end = rx.recv_blocking();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySend::kSent);
    // A sender blocked on a full channel is released with kClosed when the receiver goes.
    std::thread closer([r = std::move(rx)]() mutable {
      std::this_thread::sleep_for(30ms);
      r.close();
    });
    auto blocked = tx.send_blocking(2);
    closer.join();
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().code, ErrorCode::kClosed);
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST_F(ChannelsTest, ReceiverWaitsAcrossThreadAndCoroutineProducers) {
  auto [tx, rx] = make_channel<int>(2);
  std::thread producer([tx = tx] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send_blocking(i).has_value());
  });
  { auto drop = std::move(tx); }
  int sum = runtime_.block_on([](Receiver<int>& in) -> Task<int> {
    int s = 0;
    while (auto v = co_await in.recv()) s += *v;
    co_return s;
  }(rx));
  producer.join();
  EXPECT_EQ(sum, 4950);
}

TEST_F(ChannelsTest, CancelledReceiveLosesNothing) {
  auto [tx, rx] = make_channel<int>(4);
  // The time limit cancels the waiting recv through its cancellation slot.
  auto r = runtime_.block_on(with_timeout(30ms, rx.recv()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::kTimeout);
  ASSERT_EQ(tx.try_send(5), TrySend::kSent);
  auto next = runtime_.block_on(with_timeout(5s, rx.recv()));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->value(), 5);
}

TEST(NotifierTest, UnacceptedNotificationPassesToTheNextWaiter) {
  Notifier n;
  auto first = std::make_unique<Notifier::Registration>(n.prepare());
  auto second = n.prepare();
  n.notify_one();  // goes to `first`
  EXPECT_FALSE(n.wait_blocking(second, Clock::now())) << "only one waiter may be woken";
  first.reset();  // e.g. cancelled before it consumed the wake-up
  EXPECT_TRUE(n.wait_blocking(second, Clock::now())) << "the wake-up must not be lost";
}

TEST_F(ChannelsTest, BroadcastReportsHowManyValuesASlowReceiverMissed) {
  BroadcastSender<int> tx(4);
  auto slow = tx.subscribe();
  auto late = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);

  auto r = slow.try_recv();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), (BroadcastRecvError{BroadcastRecvError::Kind::kLagged, 6}));
  for (int expect = 6; expect < 10; ++expect) EXPECT_EQ(slow.try_recv().value().value(), expect);
  EXPECT_FALSE(slow.try_recv().has_value()) << "nothing new yet";

  // Every receiver has its own position.
  EXPECT_EQ(late.try_recv().value().error().missed, 6u);
  EXPECT_EQ(late.try_recv().value().value(), 6);

  auto fresh = tx.subscribe();
  EXPECT_FALSE(fresh.try_recv().has_value()) << "a new receiver starts with the next value";
}

// A ring that keeps every value until it is overwritten holds `capacity` values even when every
// consumer keeps up (1024 blocks of audio per device): a value goes once all who could read it did.
TEST_F(ChannelsTest, BroadcastReleasesAValueOnceEveryReceiverHasReadIt) {
  BroadcastSender<std::shared_ptr<int>> tx(8);
  std::vector<std::weak_ptr<int>> sent;
  const auto send = [&](int v) {
    auto value = std::make_shared<int>(v);
    sent.push_back(value);
    tx.send(std::move(value));
  };
  send(0);  // nobody subscribed: nobody can ever read it
  EXPECT_TRUE(sent[0].expired());

  auto a = tx.subscribe();
  auto b = std::make_optional(tx.subscribe());
  send(1);
  send(2);
  EXPECT_EQ(*a.try_recv().value().value(), 1);
  EXPECT_FALSE(sent[1].expired()) << "b has not read it";
  EXPECT_EQ(*b->try_recv().value().value(), 1);
  EXPECT_TRUE(sent[1].expired());

  auto late = tx.subscribe();  // starts after 2, so 2 waits only for a and b
  b.reset();                   // b goes without reading 2
  EXPECT_FALSE(sent[2].expired());
  EXPECT_EQ(*a.try_recv().value().value(), 2);
  EXPECT_TRUE(sent[2].expired());

  // A slow receiver still finds the newest `capacity` values and is told what it missed.
  for (int v = 3; v < 15; ++v) send(v);
  EXPECT_EQ(late.try_recv().value().error(), (BroadcastRecvError{BroadcastRecvError::Kind::kLagged, 4}));
  for (int v = 7; v < 15; ++v) EXPECT_EQ(*late.try_recv().value().value(), v);
  for (int v = 3; v < 15; ++v) {
    EXPECT_EQ(sent[static_cast<std::size_t>(v)].expired(), v < 7) << "overwritten, or not read by a yet: " << v;
  }
  EXPECT_EQ(a.try_recv().value().error().missed, 4u);
  for (int v = 7; v < 15; ++v) EXPECT_EQ(*a.try_recv().value().value(), v);
  for (const auto& value : sent) EXPECT_TRUE(value.expired());
}

TEST_F(ChannelsTest, BroadcastWakesWaitingReceiversAndClosesAfterDrain) {
  auto tx = std::make_unique<BroadcastSender<std::string>>(16);
  auto a = tx->subscribe();
  auto b = tx->subscribe();
  auto reader = [](BroadcastReceiver<std::string>& rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        EXPECT_EQ(r.error().kind, BroadcastRecvError::Kind::kClosed);
        co_return got;
      }
      got.push_back(*r);
    }
  };
  std::vector<std::string> got_a, got_b;
  // Coroutine lambdas take what they use as parameters: captures would dangle once the
  // temporary lambda is gone.
  auto collect = [](decltype(reader) read, BroadcastReceiver<std::string>& rx,
                    std::vector<std::string>& out) -> Task<void> { out = co_await read(rx); };
  auto ha = runtime_.spawn(collect(reader, a, got_a));
  auto hb = runtime_.spawn(collect(reader, b, got_b));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tx->send("x"), 2u);
  tx->send("y");
  tx.reset();
  ASSERT_TRUE(ha.join_blocking(deadline_after(5s)));
  ASSERT_TRUE(hb.join_blocking(deadline_after(5s)));
  EXPECT_EQ(got_a, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(got_b, got_a);
}

TEST_F(ChannelsTest, WatchSeesNewestValueAndClosing) {
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto rx = tx->subscribe();
  EXPECT_FALSE(rx.has_changed());
  tx->send(1);
  tx->send(2);
  EXPECT_TRUE(rx.has_changed());
  ASSERT_TRUE(runtime_.block_on(rx.changed()).has_value());
  EXPECT_EQ(rx.borrow(), 2) << "intermediate values may be skipped, the newest never";
  EXPECT_FALSE(rx.has_changed());

  auto waiter = runtime_.spawn([](WatchReceiver<int>& rx) -> Task<void> {
    auto r = co_await rx.changed();
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(rx.borrow(), 3);
    auto closed = co_await rx.changed();
    EXPECT_FALSE(closed.has_value());
    if (!closed) {
      EXPECT_EQ(closed.error().code, ErrorCode::kClosed);
    }
  }(rx));
  std::this_thread::sleep_for(20ms);
  tx->modify([](int& v) { v = 3; });
  std::this_thread::sleep_for(20ms);
  tx.reset();
  EXPECT_TRUE(waiter.join_blocking(deadline_after(5s)));
}

TEST_F(ChannelsTest, OneShotReplyDropAndTimeout) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread replier([t = std::move(tx)]() mutable { EXPECT_TRUE(t.send("done")); });
    EXPECT_EQ(runtime_.block_on(rx.recv()).value(), "done");
    replier.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto dropped = std::move(tx); }
    auto r = rx.recv_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::kClosed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    auto r = runtime_.block_on(rx.recv(deadline_after(30ms)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::kTimeout);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1)) << "a reply to a receiver that gave up is refused";
  }
}

TEST_F(ChannelsTest, SemaphoreBoundsConcurrencyAndTimesOut) {
  Semaphore sem(2);
  std::atomic<int> inside{0}, peak{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(runtime_.spawn([](Semaphore& sem, std::atomic<int>& inside, std::atomic<int>& peak) -> Task<void> {
      auto permit = co_await sem.acquire();
      int now = ++inside;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
      co_await sleep_for(5ms);
      --inside;
    }(sem, inside, peak)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking(deadline_after(5s)));
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(sem.available(), 2u) << "every permit is given back";

  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire().has_value());
  const auto start = Clock::now();
  EXPECT_FALSE(runtime_.block_on(sem.acquire_until(deadline_after(40ms))).has_value());
  EXPECT_GE(Clock::now() - start, 40ms);
  a.reset();
  EXPECT_TRUE(sem.acquire_blocking(deadline_after(1s)).has_value());
}

}  // namespace
}  // namespace glimmerbox::base
