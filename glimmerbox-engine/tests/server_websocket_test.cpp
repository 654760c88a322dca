// The WebSocket admission limiter and the channel tasks against a fake socket: 503 at the
// limit, slots released when a connection ends, the health and metrics messages, the events
// channel's query, filtering and publishing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/engine/server/ws_channels.h"
#if defined(GLIMMERBOX_ENGINE_HAS_EVENTS)
#include "glimmerbox/engine/server/events_channel.h"
#include "glimmerbox/events/event_bus.h"
#endif

namespace glimmerbox::engine::server {
namespace {

using namespace std::chrono_literals;

// A socket driven by the test: client_send() queues a message for read(), client_close() ends
// the stream; sent texts and pings are recorded.
class FakeWebSocket final : public WebSocket {
 public:
  FakeWebSocket() {
    auto [tx, rx] = base::make_channel<WsMessage>(64);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  void client_send(std::string text) {
    std::lock_guard lock(mutex_);
    if (tx_) (void)tx_->try_send(WsMessage{WsMessage::Kind::kText, std::move(text)});
  }
  void client_close() {
    std::lock_guard lock(mutex_);
    tx_.reset();
  }

  base::Task<base::Result<WsMessage>> read() override {
    auto message = co_await rx_->recv();
    if (!message) co_return base::fail(base::ErrorCode::kClosed, "closed");
    co_return std::move(*message);
  }
  base::Task<base::Result<void>> send_text(std::string text) override {
    std::lock_guard lock(mutex_);
    if (aborted_) co_return base::fail(base::ErrorCode::kClosed, "closed");
    sent_.push_back(std::move(text));
    co_return base::Result<void>{};
  }
  base::Task<base::Result<void>> ping() override {
    ++pings_;
    co_return base::Result<void>{};
  }
  void abort() override {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    tx_.reset();
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits until `n` texts were sent or the time is up.
  bool wait_sent(std::size_t n, std::chrono::milliseconds limit = 3000ms) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (sent().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::atomic<int> pings_{0};

 private:
  mutable std::mutex mutex_;
  std::optional<base::Sender<WsMessage>> tx_;
  std::optional<base::Receiver<WsMessage>> rx_;
  std::vector<std::string> sent_;
  bool aborted_ = false;
};

HttpRequest upgrade_request(const std::string& target) {
  HttpRequest request = HttpRequest::make("GET", target);
  request.websocket_upgrade = true;
  return request;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineServer server;
    server.data_dir = "/nonexistent-data-dir";
    server.vision_disabled = true;
    server.audio_disabled = true;
#if defined(GLIMMERBOX_ENGINE_HAS_EVENTS)
    bus_ = events::EventBus::create();
    server.event_bus = bus_;
#endif
    state_ = make_server_state(server);
  }

  // Runs the upgrade task of `response` on `socket` in the background.
  base::TaskHandle run(HttpResponse& response, WebSocket& socket) {
    auto task = std::move(response.upgrade);
    return runtime_.spawn([](std::shared_ptr<WebSocketTask> t, WebSocket& s) -> base::Task<void> {
      co_await (*t)(s);
    }(std::move(task), socket));
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<ServerState> state_;
#if defined(GLIMMERBOX_ENGINE_HAS_EVENTS)
  std::shared_ptr<events::EventBus> bus_;
#endif
};

TEST(WsConnectionLimiter, AdmitsAHundredAndReleasesOnDrop) {
  WsConnectionLimiter limiter;
  std::vector<WsConnectionGuard> held;
  for (int i = 0; i < 100; ++i) {
    auto guard = limiter.try_acquire();
    ASSERT_TRUE(guard) << i;
    held.push_back(std::move(*guard));
  }
  EXPECT_FALSE(limiter.try_acquire());
  EXPECT_EQ(limiter.count(), 100u);
  held.pop_back();
  EXPECT_EQ(limiter.count(), 99u);
  EXPECT_TRUE(limiter.try_acquire());  // and dropped at once
  EXPECT_EQ(limiter.count(), 99u);
}

TEST(WsConnectionLimiter, RacersForTheLastSlotGetExactlyOne) {
  for (int round = 0; round < 20; ++round) {
    WsConnectionLimiter limiter;
    std::vector<WsConnectionGuard> held;
    for (int i = 0; i < 99; ++i) held.push_back(std::move(*limiter.try_acquire()));
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    std::mutex won_mutex;
    std::vector<WsConnectionGuard> won;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (auto guard = limiter.try_acquire()) {
          ++admitted;
          std::lock_guard lock(won_mutex);
          won.push_back(std::move(*guard));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(limiter.count(), 100u);
  }
}

TEST_F(ChannelTest, FullLimiterAnswers503AndPlainGetIsRefusedWithoutASlot) {
  std::vector<WsConnectionGuard> held;
  for (int i = 0; i < 100; ++i) held.push_back(std::move(*state_->ws_connections.try_acquire()));
  HttpRequest request = upgrade_request("/ws/health");
  HttpResponse refused = runtime_.block_on(health_ws_handler(state_, request));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "Too many WebSocket connections");
  EXPECT_FALSE(refused.headers.contains("content-type"));
  held.clear();

  HttpRequest plain = HttpRequest::make("GET", "/ws/metrics");
  EXPECT_EQ(runtime_.block_on(metrics_ws_handler(state_, plain)).status, 400u);
  EXPECT_EQ(state_->ws_connections.count(), 0u);
}

TEST_F(ChannelTest, HealthSendsAtOnceAndFreesItsSlotWhenTheClientLeaves) {
  HttpRequest request = upgrade_request("/ws/health");
  HttpResponse response = runtime_.block_on(health_ws_handler(state_, request));
  ASSERT_EQ(response.status, 101u);
  EXPECT_EQ(state_->ws_connections.count(), 1u);
  FakeWebSocket socket;
  auto task = run(response, socket);
  ASSERT_TRUE(socket.wait_sent(1));
  // Localised: members sorted by name.
  EXPECT_TRUE(socket.sent()[0].starts_with(R"({"audio_db_write_stalled":false,"audio_status":"disabled")"))
      << socket.sent()[0];
  socket.client_send("ignored");
  socket.client_close();
  ASSERT_TRUE(task.join_blocking(base::deadline_after(3s)));
  EXPECT_EQ(state_->ws_connections.count(), 0u);
}

TEST_F(ChannelTest, MetricsEveryHalfSecondUnlocalised) {
  HttpRequest request = upgrade_request("/ws/metrics");
  HttpResponse response = runtime_.block_on(metrics_ws_handler(state_, request));
  FakeWebSocket socket;
  auto task = run(response, socket);
  ASSERT_TRUE(socket.wait_sent(3, 3000ms));
  EXPECT_EQ(socket.sent()[0],
            R"({"audio":{"audio_level_rms":0.0,"chunks_sent":0,"device_levels":{},"total_words":0,"vad_passed":0,)"
            R"("vad_rejected":0},"vision":{"frames_captured":0,"ocr_completed":0,"ocr_queue_depth":0}})");
  socket.client_close();
  ASSERT_TRUE(task.join_blocking(base::deadline_after(3s)));
  EXPECT_EQ(state_->ws_connections.count(), 0u);
}

#if defined(GLIMMERBOX_ENGINE_HAS_EVENTS)
TEST(EventsQuery, ImagesFlag) {
  struct Case {
    std::string query;
    std::optional<bool> images;
    unsigned status;  // 0: accepted
  } cases[] = {
      {"", std::nullopt, 0},        {"images=true", true, 0},   {"images=false", false, 0},
      {"images=true&x=1", true, 0}, {"images=yes", std::nullopt, 400}, {"images=1", std::nullopt, 400},
      {"images=true&images=true", std::nullopt, 400},
  };
  for (const auto& c : cases) {
    auto parsed = parse_events_query(c.query);
    if (c.status == 0) {
      ASSERT_TRUE(parsed) << c.query;
      EXPECT_EQ(*parsed, c.images) << c.query;
    } else {
      ASSERT_FALSE(parsed) << c.query;
      EXPECT_EQ(parsed.error().status, c.status);
      EXPECT_TRUE(parsed.error().body.starts_with("Failed to deserialize query string: ")) << parsed.error().body;
    }
  }
}

TEST(EventsMessages, ImagesAreStrippedUnlessAskedFor) {
  const nlohmann::ordered_json data = {{"image", "b64"}, {"text", "hi"}};
  EXPECT_EQ(event_message_text("ocr_result", data, false), R"({"data":{"text":"hi"},"name":"ocr_result"})");
  EXPECT_EQ(event_message_text("ui_frame", data, true), R"({"data":{"image":"b64","text":"hi"},"name":"ui_frame"})");
  EXPECT_EQ(event_message_text("other", data, false), R"({"data":{"image":"b64","text":"hi"},"name":"other"})");
  EXPECT_EQ(event_message_text("ocr_result", nlohmann::ordered_json::array({1}), false),
            R"({"data":[1],"name":"ocr_result"})");
  EXPECT_TRUE(parse_client_event(R"({"name":"x","data":1})"));
  EXPECT_TRUE(parse_client_event(R"(["x",1])"));
  EXPECT_FALSE(parse_client_event(R"({"name":"x"})"));
  EXPECT_FALSE(parse_client_event(R"({"name":1,"data":1})"));
  EXPECT_FALSE(parse_client_event(R"({"name":"x","data":1} x)"));
  EXPECT_FALSE(parse_client_event("not json"));
}

TEST_F(ChannelTest, EventsRelayPublishesOnlyClientNamesAndPingsWhenIdle) {
  HttpRequest bad = upgrade_request("/ws/events?images=yes");
  EXPECT_EQ(runtime_.block_on(events_ws_handler(state_, bad)).status, 400u);
  EXPECT_EQ(state_->ws_connections.count(), 0u);

  HttpRequest request = upgrade_request("/ws/events");
  HttpResponse response = runtime_.block_on(events_ws_handler(state_, request));
  ASSERT_EQ(response.status, 101u);
  FakeWebSocket socket;
  auto task = run(response, socket);
  // Wait for the subscription: the bus has a receiver once the sending half runs.
  for (int i = 0; i < 200 && !bus_->has_receivers(); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  socket.client_send(R"({"name":"x","data":1})");  // not a client event: dropped
  socket.client_send(R"({"name":"meeting_started","data":{"at":"2025-03-01 13:05:09"}})");
  ASSERT_TRUE(socket.wait_sent(1));
  const std::string first = socket.sent()[0];
  EXPECT_TRUE(first.starts_with(R"({"data":{"at":"2025-03-01T)")) << first;
  EXPECT_TRUE(first.ends_with(R"("},"name":"meeting_started"})")) << first;
  ASSERT_TRUE(bus_->send("ocr_result", nlohmann::ordered_json{{"image", "b64"}, {"text", "t"}}));
  ASSERT_TRUE(socket.wait_sent(2));
  EXPECT_EQ(socket.sent()[1], R"({"data":{"text":"t"},"name":"ocr_result"})");
  std::this_thread::sleep_for(1300ms);
  EXPECT_GE(socket.pings_.load(), 1);
  EXPECT_EQ(socket.sent().size(), 2u);
  socket.client_close();
  ASSERT_TRUE(task.join_blocking(base::deadline_after(3s)));
  EXPECT_EQ(state_->ws_connections.count(), 0u);
}
#endif

}  // namespace
}  // namespace glimmerbox::engine::server
