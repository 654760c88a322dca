#include "glimmerbox/events/event_bus.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timeout.h"

namespace glimmerbox::events {
namespace {

using namespace std::chrono_literals;
using base::Task;

struct Transcript {
  std::string text;
  std::int64_t chunk = 0;
  static constexpr auto json_fields =
      std::make_tuple(base::json_field("text", &Transcript::text), base::json_field("chunk", &Transcript::chunk));
};

// A payload that counts how often it was serialised.
struct Counted {
  static inline std::atomic<int> writes{0};
};

}  // namespace
}  // namespace glimmerbox::events

template <>
struct glimmerbox::base::JsonCodec<glimmerbox::events::Counted> {
  static nlohmann::ordered_json write(const glimmerbox::events::Counted&) {
    ++glimmerbox::events::Counted::writes;
    return nlohmann::ordered_json::object();
  }
};

namespace glimmerbox::events {
namespace {

class EventBusTest : public ::testing::Test {
 protected:
  // Waits (bounded) for the next event of `sub`.
  std::optional<Event> next(EventSubscription& sub) {
    auto r = runtime_.block_on(base::with_timeout(
        2s, [](EventSubscription& s) -> Task<std::optional<Event>> { co_return co_await s.next(); }(sub)));
    return r ? *r : std::nullopt;
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(EventBusTest, SendWithoutReceiversSucceedsWithoutSerialising) {
  auto bus = EventBus::create();
  Counted::writes = 0;
  EXPECT_FALSE(bus->has_receivers());
  EXPECT_TRUE(bus->send("transcription", Counted{}).has_value());
  EXPECT_EQ(Counted::writes, 0) << "nobody listens: the payload must not be serialised";

  auto sub = bus->new_subscription("transcription");
  EXPECT_TRUE(bus->send("transcription", Counted{}).has_value());
  EXPECT_EQ(Counted::writes, 1);
  EXPECT_TRUE(sub.try_next().has_value());
}

TEST_F(EventBusTest, SubscriptionsSeeOnlyTheirNameAndTheEmptyNameSeesAll) {
  auto bus = EventBus::create();
  auto ended = bus->new_subscription("meeting_ended");
  auto all = bus->new_subscription("");
  ASSERT_TRUE(bus->send("meeting_started", nlohmann::ordered_json{{"id", 1}}).has_value());
  ASSERT_TRUE(bus->send("meeting_ended", nlohmann::ordered_json{{"id", 1}}).has_value());

  auto first = next(ended);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "meeting_ended");
  EXPECT_FALSE(ended.try_next().has_value()) << "meeting_started must not reach a meeting_ended subscriber";

  std::vector<std::string> names;
  while (auto e = all.try_next()) names.push_back(e->name);
  EXPECT_EQ(names, (std::vector<std::string>{"meeting_started", "meeting_ended"}));
}

TEST_F(EventBusTest, LaggingSubscriberGetsTheEventsStillHeldWithoutError) {
  auto bus = EventBus::create();  // the real ring size
  constexpr int kCapacity = 16384;
  constexpr int kExtra = 100;
  auto sub = bus->new_subscription("tick");
  for (int i = 0; i < kCapacity + kExtra; ++i) ASSERT_TRUE(bus->send("tick", nlohmann::ordered_json(i)).has_value());

  auto first = next(sub);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data.get<int>(), kExtra) << "the oldest event still held comes first";
  int count = 1;
  int last = first->data.get<int>();
  while (auto e = sub.try_next()) {
    EXPECT_EQ(e->data.get<int>(), last + 1);
    last = e->data.get<int>();
    ++count;
  }
  EXPECT_EQ(count, kCapacity);
}

TEST_F(EventBusTest, TypedSubscriptionDecodesAndSkipsUndecodablePayloads) {
  auto bus = EventBus::create();
  auto sub = bus->subscribe_to<Transcript>("transcription");
  ASSERT_TRUE(bus->send("transcription", nlohmann::ordered_json{{"text", 5}}).has_value());
  ASSERT_TRUE(bus->send("transcription", Transcript{"hello", 7}).has_value());
  auto got = runtime_.block_on(base::with_timeout(
      2s, [](TypedEventSubscription<Transcript>& s) -> Task<std::optional<Transcript>> {
        co_return co_await s.next();
      }(sub)));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->text, "hello");
  EXPECT_EQ((*got)->chunk, 7);
}

TEST_F(EventBusTest, RegistryEntryIsReusedRefreshedAndExpiresAfterTenMinutes) {
  auto bus = EventBus::create();
  const auto before = base::Clock::now();
  { auto first = bus->subscribe_to<Transcript>("transcription"); }
  auto stamped = bus->registry_last_used("transcription");
  ASSERT_TRUE(stamped.has_value());
  EXPECT_GE(*stamped, before);

  // The spare keeps events flowing after the consumer left.
  EXPECT_TRUE(bus->has_receivers());

  std::this_thread::sleep_for(2ms);
  auto second = bus->subscribe_to<Transcript>("transcription");
  auto refreshed = bus->registry_last_used("transcription");
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_GT(*refreshed, *stamped) << "a second subscription within ten minutes refreshes the entry";

  EXPECT_EQ(bus->cleanup_registry(*refreshed + 599s), 0u);
  EXPECT_TRUE(bus->registry_last_used("transcription").has_value());
  EXPECT_EQ(bus->cleanup_registry(*refreshed + 600s), 1u);
  EXPECT_FALSE(bus->registry_last_used("transcription").has_value());
}

TEST_F(EventBusTest, DroppingASubscriptionStampsItsEntryAndExpiryDropsTheSpare) {
  auto bus = EventBus::create();
  std::optional<EventSubscription> sub = bus->subscribe("calendar_events");
  const auto subscribed = *bus->registry_last_used("calendar_events");
  std::this_thread::sleep_for(2ms);
  sub.reset();
  EXPECT_GT(*bus->registry_last_used("calendar_events"), subscribed);
  EXPECT_TRUE(bus->has_receivers());
  bus->cleanup_registry(base::Clock::now() + 600s);
  EXPECT_FALSE(bus->has_receivers()) << "an expired entry must release its spare receiver";
}

TEST_F(EventBusTest, SubscribingWithAnotherPayloadTypeReplacesTheEntry) {
  auto bus = EventBus::create();
  auto typed = bus->subscribe_to<Transcript>("x");
  const auto first = *bus->registry_last_used("x");
  std::this_thread::sleep_for(2ms);
  auto untyped = bus->subscribe("x");
  EXPECT_GT(*bus->registry_last_used("x"), first);
  EXPECT_EQ(bus->cleanup_registry(base::Clock::now() + 600s), 1u) << "one entry per name, not one per type";
}

TEST_F(EventBusTest, CleanupTaskRunsOnTheRuntime) {
  auto bus = runtime_.block_on([]() -> Task<std::shared_ptr<EventBus>> {
    co_return EventBus::create(EventBusOptions{.cleanup_period = 10ms, .entry_ttl = 30ms});
  }());
  { auto sub = bus->subscribe("short_lived"); }
  const auto deadline = base::Clock::now() + 3s;
  while (bus->registry_last_used("short_lived") && base::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(bus->registry_last_used("short_lived").has_value());
  EXPECT_FALSE(bus->has_receivers());
}

TEST_F(EventBusTest, SubscriptionEndsAfterDrainingWhenTheBusIsGone) {
  auto bus = EventBus::create();
  auto sub = bus->new_subscription("");
  ASSERT_TRUE(bus->send("last", nlohmann::ordered_json(nullptr)).has_value());
  bus.reset();
  auto last = next(sub);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->name, "last");
  EXPECT_FALSE(next(sub).has_value());
}

TEST_F(EventBusTest, ProcessWideBusRoundTripAndEventJsonForm) {
  auto all = runtime_.block_on([]() -> Task<EventSubscription> { co_return subscribe_to_all_events(); }());
  ASSERT_TRUE(send_event("calendar_events", nlohmann::ordered_json::array({1, 2})).has_value());
  auto got = next(all);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(base::dump_json(base::write_json(*got)), R"({"name":"calendar_events","data":[1,2]})");

  auto parsed = base::parse_json_as<Event>(R"({"name":"meeting_started","data":{"id":3}})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->name, "meeting_started");
  EXPECT_EQ(parsed->data["id"], 3);
}

// The process-wide bus keeps its clean-up task's handle across engine restarts, and two runtimes
// may use buses at once (the shell's and the engine's). Either runtime may go first; the handle
// left behind is replaced from the next one without touching the dead runtime.
TEST(EventBusRuntimesTest, BusesSurviveTheirRuntimesInEitherOrder) {
  for (const bool first_goes_first : {true, false}) {
    SCOPED_TRACE(first_goes_first ? "first runtime destroyed first" : "second runtime destroyed first");
    auto first = std::make_unique<base::Runtime>(base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto second = std::make_unique<base::Runtime>(base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    std::shared_ptr<EventBus> own_bus = first->block_on([]() -> Task<std::shared_ptr<EventBus>> {
      { auto registered = subscribe_to_event<Transcript>("transcription"); }
      co_return EventBus::create();
    }());
    second->block_on([](std::shared_ptr<EventBus> bus) -> Task<void> {
      { auto registered = bus->subscribe("meeting_started"); }
      { auto registered = subscribe_to_all_events(); }
      co_return;
    }(own_bus));
    if (first_goes_first) {
      first.reset();
      // The process-wide bus's clean-up ran on the first runtime: it starts again here.
      second->block_on([]() -> Task<void> {
        { auto registered = subscribe_to_event<Transcript>("transcription"); }
        co_return;
      }());
      second.reset();
    } else {
      second.reset();
      first.reset();
    }
    base::Runtime next(base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto received = next.block_on([](std::shared_ptr<EventBus> bus) -> Task<std::optional<std::string>> {
      auto sub = subscribe_to_event<Transcript>("transcription");
      auto own = bus->subscribe("meeting_started");
      EXPECT_TRUE(bus->send("meeting_started", nlohmann::ordered_json{{"id", 7}}).has_value());
      EXPECT_TRUE(own.try_next().has_value());
      EXPECT_TRUE(send_event("transcription", Transcript{"after restart", 3}).has_value());
      auto waiting = base::with_timeout(2s, sub.next());
      auto got = co_await std::move(waiting);
      if (!got || !*got) co_return std::nullopt;
      co_return (*got)->text;
    }(own_bus));
    EXPECT_EQ(received, std::optional<std::string>("after restart"));
    own_bus.reset();
  }
}

}  // namespace
}  // namespace glimmerbox::events
