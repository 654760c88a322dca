// The frame stream connection: its receive half (requests, cache answers, database tasks) and
// its send half (batches, live frames, audio updates, keep-alives).
//
// Both halves run on the connection's strand, side by side (awaitable operators), since the
// socket may only be used there.
//
// Frames travel to the send half already written as batch elements, in groups of up to one
// batch: the receive half and the database tasks convert and write them on their own threads,
// and a group costs one hand-over instead of one per frame, so the send half only joins
// elements into messages and sends them. A group is one text, written as the start of a batch
// message, so a full group that reaches an empty batch is sent as it is, without a copy; the
// send half cuts it into its elements only when a batch is already partly filled (live frames,
// the flush timer). The initial queue holds one group, at most as many frames as a batch, and a
// full queue makes its producers wait as before. The send half waits on several sources at
// once; each source is drained by a small forwarding coroutine into one local queue, so the
// send loop itself only ever waits on that queue with the next timer as its deadline, and no
// source can lose a value to a cancelled wait. The database tasks are detached runtime tasks: they touch only the shared
// id set and their own sender of the initial queue, never the socket.

#include "glimmerbox/engine/routes/stream_routes.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/db/timeline.h"
#include "glimmerbox/engine/capture/hot_frame_cache.h"
#include "glimmerbox/engine/routes/frame_stream_items.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::routes {

using server::HttpRequest;
using server::HttpResponse;
using server::ServerState;
using server::WebSocket;
using server::WsMessage;

namespace {

auto stream_routes_log() { return base::logger("glimmerbox_engine::routes::streaming"); }

constexpr std::size_t kBatchSize = 100;
constexpr std::size_t kInitialQueueGroups = 1;

// The state both halves and the database tasks share. Each mutex is held only to check or
// update its member, never across a suspension, so a full queue never holds a lock the send
// half needs; the send half never holds both at once.
struct FrameStream {
  std::shared_ptr<capture::HotFrameCache> cache;  // may be null
  std::shared_ptr<db::DatabaseManager> db;        // may be null
  std::function<base::Timestamp()> now;
  FrameStreamOptions options;

  std::mutex sent_mutex;
  std::unordered_set<std::int64_t> sent_frame_ids;  // frames streamed for the current request
  std::mutex live_mutex;
  bool live_enabled = false;

  bool live() {
    std::lock_guard lock(live_mutex);
    return live_enabled;
  }
  void set_live(bool value) {
    std::lock_guard lock(live_mutex);
    live_enabled = value;
  }
  // Adds `id`; false when it was there already.
  bool mark_sent(std::int64_t id) {
    std::lock_guard lock(sent_mutex);
    return sent_frame_ids.insert(id).second;
  }
};

// Frames written as batch elements (append_stream_frame_text), in the order they are to be
// sent, at most kBatchSize of them: `text` is "[" and the elements, comma-separated (a batch
// message without its closing bracket), and element i ends at ends[i].
struct FrameGroup {
  std::string text;
  std::vector<std::size_t> ends;

  std::size_t size() const { return ends.size(); }
  // Element i without the bracket or comma before it.
  std::string_view element(std::size_t i) const {
    const std::size_t begin = (i == 0 ? 0 : ends[i - 1]) + 1;
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};
using ItemSender = base::Sender<FrameGroup>;

// Collects written frames and hands them to the send half a group at a time.
class GroupedSender {
 public:
  explicit GroupedSender(ItemSender& sender) : sender_(sender) {}

  // Writes `item` into the group; true when the group is full and is to be flushed.
  bool add(const FrameStreamItem& item) {
    if (group_.ends.empty()) {
      group_.text.reserve(last_text_size_ + last_text_size_ / 4);  // the next group is likely of about the same size
      group_.ends.reserve(kBatchSize);
      group_.text += '[';
    } else {
      group_.text += ',';
    }
    append_stream_frame_text(group_.text, item);
    group_.ends.push_back(group_.text.size());
    return group_.ends.size() >= kBatchSize;
  }
  // Hands over what is collected; false when the send half is gone (the frames are dropped).
  base::Task<bool> flush() {
    if (group_.ends.empty()) co_return true;
    last_text_size_ = group_.text.size();
    FrameGroup group = std::exchange(group_, {});
    const base::Result<void> sent = co_await sender_.send(std::move(group));
    co_return sent.has_value();
  }

 private:
  ItemSender& sender_;
  FrameGroup group_;
  std::size_t last_text_size_ = 0;
};

// "2025-01-31 12:00:00 UTC"
std::string log_time(base::Timestamp t) {
  const std::string text = base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(t));
  return text.substr(0, 10) + " " + text.substr(11, 8) + " UTC";
}

// ---- Database tasks ---------------------------------------------------------------------------

enum class LoopEnd { kCompleted, kLoadFailed, kChannelClosed };
struct LoopOutcome {
  LoopEnd end = LoopEnd::kCompleted;
  std::string error;  // the load error's text
};

// Loads [from, to] and sends every frame not skipped, in the order asked for. With `skip_sent`,
// frames already streamed for the request are left out; otherwise they are sent again (and
// recorded). A range of more frames than one load reads is loaded and sent page by page, in
// that order, so that neither order holds more than a page.
base::Task<LoopOutcome> stream_database_frames(std::shared_ptr<FrameStream> stream, ItemSender sender,
                                               base::Timestamp from, base::Timestamp to, db::Order order,
                                               bool skip_sent) {
  GroupedSender grouped(sender);
  bool closed = false;
  const auto send = [&](std::vector<db::FrameData>& frames) -> base::Task<bool> {
    for (db::FrameData& frame : frames) {
      const bool added = stream->mark_sent(frame.frame_id);
      if (skip_sent && !added) continue;
      FrameStreamItem item = frame_data_to_stream_item(std::move(frame));
      if (item.devices.empty()) continue;
      if (!grouped.add(item)) continue;
      // Awaited apart from the test: g++ 12 mishandles co_await inside a short-circuit operand.
      const bool flushed = co_await grouped.flush();
      if (!flushed) {
        closed = true;
        co_return false;
      }
    }
    co_return true;
  };
  base::Result<void> loaded = co_await db::load_time_series_pages(*stream->db, from, to, send, order);
  if (!loaded) co_return LoopOutcome{LoopEnd::kLoadFailed, loaded.error().message};
  if (closed) co_return LoopOutcome{LoopEnd::kChannelClosed, {}};
  if (!co_await grouped.flush()) co_return LoopOutcome{LoopEnd::kChannelClosed, {}};
  co_return LoopOutcome{};
}

base::Task<void> fetch_past_day_frames(std::shared_ptr<FrameStream> stream, ItemSender sender, base::Timestamp start,
                                       base::Timestamp end, db::Order order) {
  const auto limit = stream->options.past_fetch_limit;
  base::Task<LoopOutcome> loop = stream_database_frames(stream, std::move(sender), start, end, order, false);
  base::Result<LoopOutcome> outcome = co_await base::with_timeout(limit, std::move(loop));
  if (!outcome) {
    stream_routes_log()->warn("Past-day fetch timed out after {}s",
                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  } else if (outcome->end == LoopEnd::kLoadFailed) {
    stream_routes_log()->error("Past-day fetch failed: {}", outcome->error);
  } else if (outcome->end == LoopEnd::kChannelClosed) {
    stream_routes_log()->error("Past-day fetch failed: {}", "channel closed");
  } else {
    stream_routes_log()->info("Past-day fetch complete");
  }
}

base::Task<void> backfill_today_frames(std::shared_ptr<FrameStream> stream, ItemSender sender, base::Timestamp start,
                                       base::Timestamp bound, db::Order order) {
  LoopOutcome outcome = co_await stream_database_frames(stream, std::move(sender), start, bound, order, true);
  if (outcome.end == LoopEnd::kLoadFailed) {
    stream_routes_log()->warn("Today DB backfill failed: {}", outcome.error);
    co_return;
  }
  stream_routes_log()->info("Today DB backfill complete");
}

void spawn_database_task(base::Task<void> task, std::string name) {
  base::Runtime* runtime = base::Runtime::current();
  if (runtime == nullptr) return;
  runtime->spawn(std::move(task), std::move(name));
}

// ---- Receive half -------------------------------------------------------------------------------

base::Task<void> handle_request(std::shared_ptr<FrameStream> stream, ItemSender& sender, StreamFramesRequest request) {
  {
    std::lock_guard lock(stream->sent_mutex);
    stream->sent_frame_ids.clear();
  }
  const base::Timestamp now = stream->now();
  const base::Timestamp start = request.start_time;
  const base::Timestamp end = request.end_time;
  capture::HotFrameCache* cache = stream->cache.get();
  const bool on_cache_day = cache != nullptr && (cache->is_current_day(start) || cache->is_current_day(end));
  const bool live = on_cache_day && end >= now;
  stream_routes_log()->info("WebSocket stream request: {} to {} (source={})", log_time(start), log_time(end),
              live ? "hot_cache" : "database");
  stream->set_live(live);

  if (!live) {
    if (stream->db) {
      spawn_database_task(fetch_past_day_frames(stream, sender, start, end, request.order), "stream_past_day_fetch");
    }
    co_return;
  }

  (void)co_await cache->wait_warm(stream->options.cache_warm_wait);
  // The coverage is read before the frames: a warm-up still running when the wait gave up may
  // end between the two reads, and coverage read after it would claim frames this answer never
  // took from the cache (the warm-up does not broadcast them), so nothing would send them. The
  // warm-up records its coverage only once its frames are in, so read first it never claims more
  // than the copy below holds (a live frame may be missing from the copy, but the broadcast
  // brings it).
  const std::optional<base::Timestamp> oldest = cache->coverage_start();
  std::vector<FrameStreamItem> items;
  for (capture::HotFrameCache::FrameWithAudio& cached : cache->frames_with_audio_between(start, end)) {
    items.push_back(hot_frame_to_stream_item(cached.frame, std::move(cached.audio)));
  }
  if (request.order == db::Order::kDescending && items.size() >= 2) {
    std::stable_sort(items.begin(), items.end(),
                     [](const FrameStreamItem& a, const FrameStreamItem& b) { return a.timestamp > b.timestamp; });
  }
  {
    std::lock_guard lock(stream->sent_mutex);
    for (const FrameStreamItem& item : items) {
      for (const FrameStreamDevice& device : item.devices) stream->sent_frame_ids.insert(device.frame_id);
    }
  }
  GroupedSender grouped(sender);
  for (const FrameStreamItem& item : items) {
    // A failed send means the send half is gone; the frames are dropped.
    if (grouped.add(item)) (void)co_await grouped.flush();
  }
  (void)co_await grouped.flush();

  if (!stream->db) co_return;
  if (!oldest) {
    spawn_database_task(backfill_today_frames(stream, sender, start, end, request.order), "stream_today_backfill");
  } else if (start < *oldest) {
    stream_routes_log()->info("partial cache coverage: cache from {}, backfilling {}..{}", log_time(*oldest), log_time(start),
                log_time(*oldest));
    spawn_database_task(backfill_today_frames(stream, sender, start, *oldest, request.order), "stream_today_backfill");
  } else {
    stream_routes_log()->info("skipping DB backfill \xE2\x80\x94 hot cache covers full range");
  }
}

base::Task<void> handle_stream_requests(WebSocket& socket, std::shared_ptr<FrameStream> stream, ItemSender sender) {
  while (true) {
    base::Result<WsMessage> message = co_await socket.read();
    if (!message) co_return;
    if (message->kind != WsMessage::Kind::kText) continue;
    base::Result<StreamFramesRequest> request = parse_stream_frames_request(message->data);
    if (!request) {
      stream_routes_log()->error("failed to parse stream request: {}", request.error().message);
      continue;
    }
    co_await handle_request(stream, sender, std::move(*request));
  }
}

// ---- Send half ----------------------------------------------------------------------------------

struct InitialClosed {};
using SendEvent = std::variant<FrameGroup, InitialClosed, base::BroadcastResult<capture::HotFrame>,
                               base::BroadcastResult<capture::HotAudioEntry>>;
using EventSender = base::Sender<SendEvent>;

// Never returns by itself; ends when cancelled.
base::Task<void> wait_forever() { co_await base::sleep_until(base::kNoDeadline); }

base::Task<void> forward_initial(base::Receiver<FrameGroup> initial, EventSender out) {
  while (true) {
    std::optional<FrameGroup> item = co_await initial.recv();
    if (!item) {
      (void)co_await out.send(SendEvent(InitialClosed{}));
      co_return;  // the receiver is dropped here: later sends of database tasks fail at once
    }
    if (!co_await out.send(SendEvent(std::move(*item)))) co_return;
  }
}

template <class T>
base::Task<void> forward_broadcast(std::optional<base::BroadcastReceiver<T>> receiver, EventSender out) {
  if (!receiver) co_await wait_forever();
  while (true) {
    base::BroadcastResult<T> value = co_await receiver->recv();
    const bool closed = !value && value.error().kind == base::BroadcastRecvError::Kind::kClosed;
    if (!co_await out.send(SendEvent(std::move(value)))) co_return;
    if (closed) co_return;
  }
}

class SendLoop {
 public:
  SendLoop(WebSocket& socket, std::shared_ptr<FrameStream> stream) : socket_(socket), stream_(std::move(stream)) {}

  base::Task<void> run(base::Receiver<SendEvent> events) {
    const auto& options = stream_->options;
    base::Deadline keep_alive_due = base::Clock::now();  // both timers tick at once first
    base::Deadline flush_due = base::Clock::now();
    while (true) {
      const base::Deadline now = base::Clock::now();
      if (now >= keep_alive_due) {
        base::Result<void> sent = co_await socket_.send_text(std::string(kKeepAliveText));
        if (!sent) {
          stream_routes_log()->warn("failed to send keepalive: {}", sent.error().message);
          co_return;
        }
        keep_alive_due = base::Clock::now() + options.keep_alive_period;
      }
      if (now >= flush_due) {
        if (!co_await flush("failed to send batch: {}")) co_return;
        flush_due = base::Clock::now() + options.flush_period;
      }
      std::optional<std::optional<SendEvent>> event = co_await events.recv_until(std::min(keep_alive_due, flush_due));
      if (!event) continue;   // a timer is due
      if (!*event) co_return;  // every source is gone
      if (!co_await handle(std::move(**event))) co_return;
    }
  }

 private:
  // Sends the pending batch as one message. A failed send stops the half, so the batch is
  // moved into the message rather than kept for another try.
  base::Task<bool> flush(std::string_view failure_format) {
    if (batch_frames_ == 0) co_return true;
    batch_text_ += ']';
    last_batch_size_ = batch_text_.size();
    base::Result<void> sent = co_await socket_.send_text(std::exchange(batch_text_, {}));
    if (!sent) {
      stream_routes_log()->error(fmt::runtime(failure_format), sent.error().message);
      co_return false;
    }
    batch_frames_ = 0;
    co_return true;
  }

  // Appends one written frame; true when the batch is full and is to leave at once.
  bool append(std::string_view frame) {
    if (batch_frames_ == 0) {
      batch_text_.reserve(last_batch_size_);  // the next batch is likely of about the same size
      batch_text_ += '[';
    } else {
      batch_text_ += ',';
    }
    batch_text_ += frame;
    return ++batch_frames_ >= kBatchSize;
  }

  // A group of written frames: a full one that finds the batch empty is the batch itself.
  base::Task<bool> send_group(FrameGroup group) {
    if (batch_frames_ == 0 && group.size() == kBatchSize) {
      batch_text_ = std::move(group.text);
      batch_frames_ = kBatchSize;
      const bool flushed = co_await flush("failed to send batch: {}");
      co_return flushed;
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!append(group.element(i))) continue;
      const bool flushed = co_await flush("failed to send batch: {}");
      if (!flushed) co_return false;
    }
    co_return true;
  }

  // False when the half must stop.
  base::Task<bool> handle(SendEvent event) {
    switch (event.index()) {
      case 0: {
        // Awaited into a local: g++ 12 destroys the awaitable of "co_return co_await" too early.
        FrameGroup group = std::move(std::get<0>(event));
        const bool sent = co_await send_group(std::move(group));
        co_return sent;
      }
      case 1:
        stream_routes_log()->debug("initial frame channel closed");
        co_return true;
      case 2: {
        auto& frame = std::get<2>(event);
        if (!frame) {
          if (frame.error().kind == base::BroadcastRecvError::Kind::kClosed) {
            stream_routes_log()->debug("hot cache broadcast closed");
            co_return false;
          }
          stream_routes_log()->debug("hot cache broadcast lagged by {} messages", frame.error().missed);
          co_return true;
        }
        const bool sent = co_await live_frame(std::move(*frame));
        co_return sent;
      }
      default: {
        auto& audio = std::get<3>(event);
        if (!audio) {
          if (audio.error().kind == base::BroadcastRecvError::Kind::kClosed) {
            stream_routes_log()->debug("audio cache broadcast closed");
            co_return false;
          }
          stream_routes_log()->debug("audio cache broadcast lagged by {} messages", audio.error().missed);
          co_return true;
        }
        if (!stream_->live()) co_return true;
        base::Result<void> sent = co_await socket_.send_text(audio_update_text(*audio));
        if (!sent) {
          stream_routes_log()->warn("failed to send audio update: {}", sent.error().message);
          co_return false;
        }
        co_return true;
      }
    }
  }

  base::Task<bool> live_frame(capture::HotFrame frame) {
    if (!stream_->live()) co_return true;
    if (!stream_->mark_sent(frame.frame_id)) co_return true;
    if (is_own_app(frame.app_name)) co_return true;
    std::vector<db::AudioEntry> audio = stream_->cache->audio_around(frame.timestamp);
    const std::string text = stream_frame_text(hot_frame_to_stream_item(frame, std::move(audio)));
    if (!append(text)) co_return true;
    const bool flushed = co_await flush("failed to send live batch: {}");
    co_return flushed;
  }

  WebSocket& socket_;
  std::shared_ptr<FrameStream> stream_;
  std::string batch_text_;      // "[" and the elements so far, without the closing bracket
  std::size_t batch_frames_ = 0;  // elements in batch_text_
  std::size_t last_batch_size_ = 0;  // the text of the batch sent last
};

base::Task<void> send_stream_frames(WebSocket& socket, std::shared_ptr<FrameStream> stream,
                                    base::Receiver<FrameGroup> initial) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<base::BroadcastReceiver<capture::HotFrame>> frames;
  std::optional<base::BroadcastReceiver<capture::HotAudioEntry>> audio;
  if (stream->cache) {
    frames.emplace(stream->cache->subscribe_frames());
    audio.emplace(stream->cache->subscribe_audio());
  }
  auto [events_tx, events_rx] = base::make_channel<SendEvent>(16);
  SendLoop loop(socket, stream);
  auto sending = loop.run(std::move(events_rx));
  auto initial_source = forward_initial(std::move(initial), events_tx);
  auto frame_source = forward_broadcast(std::move(frames), events_tx);
  auto audio_source = forward_broadcast(std::move(audio), std::move(events_tx));
  co_await (std::move(sending) ||
            (std::move(initial_source) && std::move(frame_source) && std::move(audio_source)));
}

}  // namespace

base::Task<void> stream_frames_socket(std::shared_ptr<ServerState> state, WebSocket& socket,
                                      std::shared_ptr<server::WsConnectionGuard> guard, FrameStreamOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto stream = std::make_shared<FrameStream>();
  stream->cache = state->hot_frame_cache;
  stream->db = state->db;
  stream->now = options.now;
  if (!stream->now) stream->now = [] { return base::now_utc(); };
  stream->options = std::move(options);

  auto [sender, receiver] = base::make_channel<FrameGroup>(kInitialQueueGroups);
  auto receiving = handle_stream_requests(socket, stream, std::move(sender));
  auto sending = send_stream_frames(socket, stream, std::move(receiver));
  // Whichever half ends first ends the connection: without its reader nobody can change what is
  // streamed, and without its writer nothing can be.
  std::variant<std::monostate, std::monostate> finished = co_await (std::move(receiving) || std::move(sending));
  stream_routes_log()->debug(finished.index() == 0 ? "receive handle completed" : "send handle completed");
  guard.reset();
}

base::Task<HttpResponse> stream_frames_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  if (!request.websocket_upgrade) co_return server::not_a_websocket_upgrade();
  auto guard = state->ws_connections.try_acquire();
  if (!guard) co_return server::too_many_websockets();
  co_return server::accept_websocket(std::move(*guard),
                                     [state](WebSocket& socket, std::shared_ptr<server::WsConnectionGuard> slot) {
                                       return stream_frames_socket(state, socket, std::move(slot));
                                     });
}

base::Result<void> register_stream_routes(server::RouteRegistrar& routes) {
  return routes.add("GET", "/stream/frames", stream_frames_handler);
}

}  // namespace glimmerbox::engine::routes
