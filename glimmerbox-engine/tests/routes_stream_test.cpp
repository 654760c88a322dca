// The frame stream connection against a socket driven by the test, a hot frame cache and a
// migrated database in a temporary folder, both on a fixed clock: the keep-alive, which source
// answers a request, cached frames before their backfill without repeats, live frames and audio
// only while the latest request reaches the present, batches of at most 100, ignored messages,
// and the slot given back when the client leaves. Then once over a real socket through the
// engine's router, where a foreign Origin is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/timeline.h"
#include "glimmerbox/engine/capture/hot_frame_cache.h"
#include "glimmerbox/engine/routes/frame_stream_items.h"
#include "glimmerbox/engine/routes/stream_routes.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_server.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::engine::routes {
namespace {

using namespace std::chrono_literals;
using server::WebSocket;
using server::WsMessage;

using glimmerbox::test::at;

// The fixed present of every test: midday of one UTC day.
const base::Timestamp kNow = at("2026-12-17T12:00:00Z");

// A socket driven by the test: the client's messages are queued for read(), close() ends the
// stream; everything the server sends is recorded.
class ScriptedSocket final : public WebSocket {
 public:
  ScriptedSocket() {
    auto [tx, rx] = base::make_channel<WsMessage>(64);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  void client_send(std::string text, WsMessage::Kind kind = WsMessage::Kind::kText) {
    std::lock_guard lock(mutex_);
    if (tx_) (void)tx_->try_send(WsMessage{kind, std::move(text)});
  }
  void client_close() {
    std::lock_guard lock(mutex_);
    tx_.reset();
    closed_ = true;
  }
  base::Task<base::Result<WsMessage>> read() override {
    auto message = co_await rx_->recv();
    if (!message) co_return base::fail(base::ErrorCode::kClosed, "closed");
    co_return std::move(*message);
  }
  base::Task<base::Result<void>> send_text(std::string text) override {
    std::lock_guard lock(mutex_);
    if (closed_) co_return base::fail(base::ErrorCode::kClosed, "closed");
    sent_.push_back(std::move(text));
    co_return base::Result<void>{};
  }
  base::Task<base::Result<void>> ping() override { co_return base::Result<void>{}; }
  void abort() override { client_close(); }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<base::Sender<WsMessage>> tx_;
  std::optional<base::Receiver<WsMessage>> rx_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

// What the client received, split by kind.
struct Received {
  std::size_t keep_alives = 0;
  std::vector<std::int64_t> frame_ids;  // in the order received, across batches
  std::vector<std::size_t> batch_sizes;
  std::vector<std::int64_t> audio_chunks;
};

Received split(const std::vector<std::string>& messages) {
  Received r;
  for (const std::string& text : messages) {
    if (text == "\"keep-alive-text\"") {
      ++r.keep_alives;
      continue;
    }
    const auto json = nlohmann::json::parse(text);
    if (json.is_array()) {
      r.batch_sizes.push_back(json.size());
      for (const auto& frame : json) r.frame_ids.push_back(frame["devices"][0]["frame_id"].get<std::int64_t>());
    } else {
      EXPECT_EQ(json["type"], "audio_update");
      r.audio_chunks.push_back(json["audio"]["audio_chunk_id"].get<std::int64_t>());
    }
  }
  return r;
}

class FrameStreamTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    cache_ = capture::HotFrameCache::create([] { return kNow; });
    runtime_.block_on(capture::HotFrameCache::warm_from_db(cache_, db_));
    server::EngineServer server;
    server.data_dir = dir_;
    server.db = db_;
    server.hot_frame_cache = cache_;
    server.vision_disabled = true;
    server.audio_disabled = true;
    state_ = server::make_server_state(server);
  }
  void TearDown() override {
    if (socket_) socket_->client_close();
    if (connection_.valid()) {
      EXPECT_TRUE(connection_.join_blocking(base::deadline_after(5s)));
    }
    state_.reset();
    cache_.reset();
    MigratedDatabaseTest::TearDown();
  }

  void connect() {
    socket_ = std::make_unique<ScriptedSocket>();
    FrameStreamOptions options;
    options.now = [] { return kNow; };
    options.cache_warm_wait = 100ms;
    connection_ = runtime_.spawn(stream_frames_socket(state_, *socket_, nullptr, options), "stream");
    ASSERT_TRUE(wait_for([&] { return !socket_->sent().empty(); })) << "no keep-alive";
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  // Waits until `n` frames arrived, then a little longer so that anything extra would show.
  Received frames_after(std::size_t n) {
    wait_for([&] { return split(socket_->sent()).frame_ids.size() >= n; });
    std::this_thread::sleep_for(250ms);
    return split(socket_->sent());
  }

  // The batches sent are exactly `expected`'s elements, in order, in messages of at most 100.
  void expect_batches_of(const std::vector<std::string>& expected) {
    ASSERT_EQ(frames_after(expected.size()).frame_ids.size(), expected.size());
    std::size_t next = 0;
    for (const std::string& message : socket_->sent()) {
      if (message == kKeepAliveText) continue;
      std::string joined = "[";
      std::size_t frames = 0;
      // The next elements, as many as the message has room for with their commas and "]".
      while (next < expected.size() &&
             joined.size() + (frames > 0 ? 1 : 0) + expected[next].size() + 1 <= message.size()) {
        if (frames++ > 0) joined += ',';
        joined += expected[next++];
      }
      joined += ']';
      EXPECT_EQ(message, joined);
      EXPECT_LE(frames, 100u);
    }
    EXPECT_EQ(next, expected.size());
  }

  void push_live(std::int64_t id, base::Timestamp t, std::string app = "Editor") {
    capture::PairedCaptureResult result;
    result.frame_id = id;
    result.captured_at = t;
    result.app_name = std::move(app);
    result.text = "frame " + std::to_string(id);
    result.snapshot_path = "/snap/" + std::to_string(id) + ".jpg";
    cache_->push("monitor_1", result, screen::CaptureTrigger::of(screen::CaptureTrigger::Kind::kClick));
  }
  void push_audio(std::int64_t chunk, base::Timestamp t) {
    capture::HotAudioEntry entry;
    entry.timestamp = t;
    entry.audio.transcription = "spoken";
    entry.audio.device_name = "mic";
    entry.audio.audio_chunk_id = chunk;
    cache_->push_audio(entry);
  }
  // A frame row with one text entry; returns its id.
  std::int64_t insert_frame(base::Timestamp t, std::string app = "Editor") {
    db::WriteOp::InsertSnapshotFrame frame;
    frame.timestamp = t;
    frame.snapshot_path = (dir_ / "snap.jpg").string();
    frame.device_name = "monitor_1";
    frame.app_name = std::move(app);
    frame.window_name = "w";
    frame.ocr_text = "text";
    frame.full_text = "text";
    auto id = runtime_.block_on(db::insert_snapshot_frame(*db_, frame));
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id ? *id : 0;
  }
  static std::string request(std::string_view start, std::string_view end, std::string_view order = "") {
    std::string text = R"({"start_time":")" + std::string(start) + R"(","end_time":")" + std::string(end) + "\"";
    if (!order.empty()) text += R"(,"order":")" + std::string(order) + "\"";
    return text + "}";
  }

  std::shared_ptr<capture::HotFrameCache> cache_;
  std::shared_ptr<server::ServerState> state_;
  std::unique_ptr<ScriptedSocket> socket_;
  base::TaskHandle connection_;
};

TEST_F(FrameStreamTest, KeepAliveAtOnceAndNothingLiveBeforeARequest) {
  connect();
  push_live(1, kNow);
  push_audio(1, kNow);
  std::this_thread::sleep_for(300ms);
  const Received r = split(socket_->sent());
  EXPECT_EQ(r.keep_alives, 1u);
  EXPECT_TRUE(r.frame_ids.empty());
  EXPECT_TRUE(r.audio_chunks.empty());
}

TEST_F(FrameStreamTest, RangeReachingThePresentSendsCachedFramesNewestFirstThenLive) {
  push_live(1, kNow - 30min);
  push_live(2, kNow - 20min);
  connect();
  socket_->client_send(request("2026-12-17T11:00:00Z", "2026-12-17T23:59:59Z"));
  EXPECT_EQ(frames_after(2).frame_ids, (std::vector<std::int64_t>{2, 1}));

  push_live(3, kNow + 1s);
  push_live(3, kNow + 1s);                  // already sent for this request
  push_live(4, kNow + 2s, "GlimmerBox");    // the application's own window
  push_live(5, kNow - 5h);                  // live frames are not held to the range
  push_audio(42, kNow + 1s);
  Received r = frames_after(4);
  EXPECT_EQ(r.frame_ids, (std::vector<std::int64_t>{2, 1, 3, 5}));
  EXPECT_EQ(r.audio_chunks, (std::vector<std::int64_t>{42}));

  // A range that ends in the past turns live streaming off, even today.
  socket_->client_send(request("2026-12-17T11:00:00Z", "2026-12-17T11:30:00Z"));
  std::this_thread::sleep_for(200ms);
  push_live(6, kNow + 3s);
  push_audio(43, kNow + 3s);
  r = frames_after(5);
  EXPECT_EQ(r.frame_ids, (std::vector<std::int64_t>{2, 1, 3, 5}));
  EXPECT_EQ(r.audio_chunks, (std::vector<std::int64_t>{42}));
}

TEST_F(FrameStreamTest, PastRangesComeFromTheDatabaseInTheRequestedOrder) {
  const std::int64_t a = insert_frame(at("2026-12-16T09:00:00Z"));
  const std::int64_t b = insert_frame(at("2026-12-16T10:00:00Z"));
  insert_frame(at("2026-12-16T10:30:00Z"), "Glimmerbox");  // own window, no audio: never sent
  const std::int64_t c = insert_frame(at("2026-12-16T11:00:00Z"));
  connect();
  socket_->client_send("binary", WsMessage::Kind::kBinary);
  socket_->client_send(R"({"start_time":"2026-12-16T00:00:00Z"})");  // no end: refused
  socket_->client_send(request("2026-12-16T00:00:00Z", "2026-12-16T23:59:59Z", "ascending"));
  EXPECT_EQ(frames_after(3).frame_ids, (std::vector<std::int64_t>{a, b, c}));
  socket_->client_send(request("2026-12-16T00:00:00Z", "2026-12-16T23:59:59Z"));
  EXPECT_EQ(frames_after(6).frame_ids, (std::vector<std::int64_t>{a, b, c, c, b, a}));
  push_live(9, kNow);  // the database source leaves live streaming off
  EXPECT_EQ(frames_after(7).frame_ids.size(), 6u);
}

TEST_F(FrameStreamTest, PartialCoverageSendsCachedFramesFirstThenTheBackfillWithoutRepeats) {
  const std::int64_t a = insert_frame(kNow - 3h);
  const std::int64_t b = insert_frame(kNow - 2h);
  const std::int64_t c = insert_frame(kNow - 1h);
  push_live(c, kNow - 1h);  // the cache starts here
  connect();
  socket_->client_send(request("2026-12-17T08:00:00Z", "2026-12-17T23:59:59Z", "ascending"));
  const Received r = frames_after(3);
  EXPECT_EQ(r.frame_ids, (std::vector<std::int64_t>{c, a, b}));
}

// Database frames reach the send half in groups of up to a batch. A group that finds the batch
// partly filled (here by the cached frame, sent first) is cut into its elements across two
// messages, each of at most 100 whole elements, in order, none lost or repeated.
TEST_F(FrameStreamTest, AGroupMeetingAPartlyFilledBatchIsCutIntoWholeElements) {
  std::vector<std::int64_t> expected;
  const std::int64_t cached = insert_frame(kNow - 1h);
  expected.push_back(cached);
  for (int i = 0; i < 150; ++i) expected.push_back(insert_frame(kNow - 3h + std::chrono::seconds(i)));
  push_live(cached, kNow - 1h);  // the cache starts here
  connect();
  socket_->client_send(request("2026-12-17T08:00:00Z", "2026-12-17T23:59:59Z", "ascending"));
  const Received r = frames_after(expected.size());
  EXPECT_EQ(r.frame_ids, expected);
  ASSERT_GE(r.batch_sizes.size(), 2u);
  EXPECT_LE(*std::max_element(r.batch_sizes.begin(), r.batch_sizes.end()), 100u);
}

TEST_F(FrameStreamTest, ManyFramesLeaveInBatchesOfAtMostOneHundred) {
  for (std::int64_t id = 1; id <= 250; ++id) push_live(id, kNow - 2h + std::chrono::seconds(id));
  connect();
  socket_->client_send(request("2026-12-17T09:00:00Z", "2026-12-17T23:59:59Z"));
  const Received r = frames_after(250);
  EXPECT_EQ(r.frame_ids.size(), 250u);
  ASSERT_GE(r.batch_sizes.size(), 3u);
  EXPECT_EQ(*std::max_element(r.batch_sizes.begin(), r.batch_sizes.end()), 100u);
  EXPECT_EQ(r.frame_ids.front(), 250);
}

// Every batch of a database day is exactly its frames' elements, in order, in messages of at
// most 100: the elements are written apart from the messages that join them.
TEST_F(FrameStreamTest, DatabaseDayBatchesAreTheirFramesWrittenInOrder) {
  const base::Timestamp day = at("2026-12-16T08:00:00Z");
  for (int i = 0; i < 230; ++i) {
    insert_frame(day + std::chrono::seconds(7 * i), i % 50 == 3 ? "Glimmerbox" : "Editor \"quoted\" \xC3\xA9");
  }
  for (int i = 0; i < 3; ++i) {
    auto chunk = runtime_.block_on(db::insert_audio_chunk_and_transcription(
        *db_, (dir_ / ("a" + std::to_string(i) + ".mp4")).string(), "spoken words " + std::to_string(i), 0, "test",
        db::AudioDevice{"mic", db::DeviceType::kInput}, std::nullopt, 0.5, 2.0, day + std::chrono::minutes(9 * i)));
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
  }
  const base::Timestamp start = at("2026-12-16T00:00:00Z");
  const base::Timestamp end = at("2026-12-16T23:59:59Z");
  auto chunk = runtime_.block_on(db::load_time_series_chunk(*db_, start, end));
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
  std::vector<std::string> expected;  // oldest first, as asked below
  for (auto it = chunk->frames.rbegin(); it != chunk->frames.rend(); ++it) {
    FrameStreamItem item = frame_data_to_stream_item(*it);
    if (!item.devices.empty()) expected.push_back(stream_frame_text(item));
  }
  ASSERT_GT(expected.size(), 200u);                 // more than two batches
  ASSERT_LT(expected.size(), chunk->frames.size());  // some own windows left out

  connect();
  socket_->client_send(request("2026-12-16T00:00:00Z", "2026-12-16T23:59:59Z", "ascending"));
  expect_batches_of(expected);
}

// A past day of more frames than one read holds, asked in either order, comes page by page as
// exactly what one read of the whole day gives: every frame once, in order, each with the
// transcriptions of its 15 s around, those spoken on a page's edge and just across it included.
TEST_F(FrameStreamTest, ALongDayInEitherOrderIsWhatOneReadOfTheWholeDayGives) {
  // 10,500 frames a second apart from 08:00, every seventh second with a second frame.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10499) "
       "INSERT INTO frames (offset_index, timestamp, full_text, app_name, window_name, device_name, snapshot_path) "
       "SELECT 0, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1797408000 + i, 'unixepoch'), 'text ' || i, 'Editor', 'w', "
       "'monitor_1', '/snap/' || i || '.jpg' FROM n");
  exec("INSERT INTO frames (offset_index, timestamp, full_text, app_name, window_name, device_name, snapshot_path) "
       "SELECT 1, timestamp, 'second ' || id, 'Editor', 'w', 'monitor_1', '/snap/b' || id || '.jpg' FROM frames "
       "WHERE id % 7 = 0");
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, '/data/a.mp4')");
  // Where each order's first page ends: its 10,000th row.
  std::vector<std::string> edges;
  for (const char* order : {"DESC", "ASC"}) {
    edges.push_back(scalar(std::string("SELECT timestamp FROM frames ORDER BY timestamp ") + order + ", offset_index " +
                           order + " LIMIT 1 OFFSET 9999"));
  }
  int spoken = 0;
  const auto speak = [&](const std::string& at_sql, const char* start_time, const char* end_time) {
    ++spoken;
    exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
         "is_input_device, start_time, end_time) VALUES (1, 0, " + at_sql + ", 'words " + std::to_string(spoken) +
         "', 'mic', 1, " + start_time + ", " + end_time + ")");
  };
  for (const std::string& edge : edges) {
    for (int shift : {-14, -3, 0, 0, 2, 14}) {
      speak("strftime('%Y-%m-%dT%H:%M:%S+00:00', unixepoch('" + edge + "') + " + std::to_string(shift) + ", 'unixepoch')",
            "NULL", "NULL");
    }
  }
  const base::Timestamp start = at("2026-12-16T00:00:00Z");
  const base::Timestamp end = at("2026-12-16T23:59:59Z");
  std::vector<std::string> newest_first;  // one read of the whole day
  auto whole = runtime_.block_on(db::detail::load_time_series_pages(
      *db_, start, end,
      [&](std::vector<db::FrameData>& frames) -> base::Task<bool> {
        for (const db::FrameData& frame : frames) {
          FrameStreamItem item = frame_data_to_stream_item(frame);
          if (!item.devices.empty()) newest_first.push_back(stream_frame_text(item));
        }
        co_return true;
      },
      db::Order::kDescending, 1'000'000));
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(newest_first.size(), 12000u);
  std::size_t with_audio = 0;
  for (const std::string& text : newest_first) with_audio += text.find("words ") != std::string::npos ? 1 : 0;
  ASSERT_GT(with_audio, 50u);

  connect();
  socket_->client_send(request("2026-12-16T00:00:00Z", "2026-12-16T23:59:59Z"));
  expect_batches_of(newest_first);
  socket_->client_close();
  ASSERT_TRUE(connection_.join_blocking(base::deadline_after(5s)));

  const std::vector<std::string> oldest_first(newest_first.rbegin(), newest_first.rend());
  connect();
  socket_->client_send(request("2026-12-16T00:00:00Z", "2026-12-16T23:59:59Z", "ascending"));
  expect_batches_of(oldest_first);
}

TEST_F(FrameStreamTest, ClientLeavingEndsTheConnectionAndFreesItsSlot) {
  server::HttpRequest upgrade = server::HttpRequest::make("GET", "/stream/frames");
  upgrade.websocket_upgrade = true;
  server::HttpResponse response = runtime_.block_on(stream_frames_handler(state_, upgrade));
  ASSERT_EQ(response.status, 101u);
  EXPECT_EQ(state_->ws_connections.count(), 1u);
  ScriptedSocket socket;
  auto task = std::move(response.upgrade);
  base::TaskHandle handle = runtime_.spawn([](std::shared_ptr<server::WebSocketTask> t, WebSocket& s) -> base::Task<void> {
    co_await (*t)(s);
  }(std::move(task), socket));
  ASSERT_TRUE(wait_for([&] { return !socket.sent().empty(); }));
  socket.client_close();
  ASSERT_TRUE(handle.join_blocking(base::deadline_after(5s)));
  EXPECT_EQ(state_->ws_connections.count(), 0u);

  server::HttpRequest plain = server::HttpRequest::make("GET", "/stream/frames");
  EXPECT_EQ(runtime_.block_on(stream_frames_handler(state_, plain)).status, 400u);
}

// Through the engine's router and transport: a real WebSocket, and the Origin check of the
// server's request layers.
TEST_F(FrameStreamTest, RealSocketThroughTheRouterAndForeignOriginsRefused) {
  const std::int64_t a = insert_frame(at("2026-12-16T09:00:00Z"));
  auto http = test::start_in_process_server(runtime_, dir_, db_);
  ASSERT_NE(http, nullptr);
  const std::uint16_t port = http->port();

  {
    test::LoopbackWebSocket ws(port, "/stream/frames");
    ASSERT_TRUE(ws.is_open()) << ws.error();
    auto keep_alive = ws.read();
    ASSERT_TRUE(keep_alive) << keep_alive.error().message;
    EXPECT_EQ(*keep_alive, "\"keep-alive-text\"");
    ASSERT_TRUE(ws.write(request("2026-12-16T00:00:00Z", "2026-12-16T23:59:59Z")));
    auto text = ws.read();
    ASSERT_TRUE(text) << text.error().message;
    const auto batch = nlohmann::json::parse(*text);
    ASSERT_TRUE(batch.is_array());
    EXPECT_EQ(batch[0]["devices"][0]["frame_id"], a);
    EXPECT_EQ(batch[0]["timestamp"], "2026-12-16T09:00:00Z");
    EXPECT_TRUE(ws.close());
  }
  {
    test::LoopbackWebSocket ws(port, "/stream/frames", {{"Origin", "https://evil.example"}});
    EXPECT_FALSE(ws.is_open());
    EXPECT_EQ(ws.status(), 403u);
  }
  http->stop();
}

}  // namespace
}  // namespace glimmerbox::engine::routes
