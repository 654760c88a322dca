#pragma once
// GET /stream/frames: the live timeline over a WebSocket. The client sends StreamFramesRequest
// messages (a time range and an order); the server answers each with the recorded frames of the
// range and, when the range reaches the present on the day the hot frame cache holds, keeps
// sending live frames and audio transcriptions until a later request says otherwise.
//
// One connection runs two halves that share a FrameStream state:
//   receive half  reads requests one after another. A range whose start or end falls on the
//                 cache's day and whose end is not in the past is answered from the cache
//                 (frames of the range, then a database backfill of the part before the cache's
//                 coverage, skipping frames already sent) and turns live streaming on; any other
//                 range turns it off and is answered from the database alone (at most 120 s of
//                 database work). Database work runs in detached tasks; all answers go through
//                 one bounded queue (100 items) to the send half.
//   send half     the only writer of the socket: batches of up to 100 frames (a full batch at
//                 once, a partial one at the next 100 ms tick), audio updates and a keep-alive at
//                 once and every 30 s. Live frames and audio pass only while live streaming is on.
// The connection ends, and its admission slot is given back, when either half ends: the client
// left, a send failed, or a cache broadcast closed. Frames of the application's own windows are
// never sent. Nothing the halves meet is reported to the client; log target
// "glimmerbox_engine::routes::streaming".
//
// Without a hot frame cache (capture not running) every range is answered from the database and
// nothing live is sent.

#include <chrono>
#include <functional>
#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/websocket.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

// Timings of one connection; tests shorten them and fix the clock.
struct FrameStreamOptions {
  std::function<base::Timestamp()> now;               // UTC clock; unset: the system clock
  std::chrono::milliseconds flush_period{100};        // a partial batch waits at most this long
  std::chrono::milliseconds keep_alive_period{30000};
  std::chrono::milliseconds cache_warm_wait{30000};   // for the cache's initial fill
  std::chrono::milliseconds past_fetch_limit{120000}; // database work of a database-only range
};

// The connection task on an upgraded socket; keeps `guard` until it returns.
base::Task<void> stream_frames_socket(std::shared_ptr<server::ServerState> state, server::WebSocket& socket,
                                      std::shared_ptr<server::WsConnectionGuard> guard,
                                      FrameStreamOptions options = {});

[[nodiscard]] base::Task<server::HttpResponse> stream_frames_handler(std::shared_ptr<server::ServerState> state,
                                                                     server::HttpRequest& request);

// Registers GET /stream/frames.
[[nodiscard]] base::Result<void> register_stream_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
