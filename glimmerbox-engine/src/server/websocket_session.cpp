// The WebSocket side of the transport (see websocket_session.h). A connection whose route
// answered 101 with an upgrade task lands here with its TCP stream; the stream becomes a
// websocket::stream wrapped in BeastWebSocket, the route's task runs on it, and the connection
// ends with a closing handshake (deferred while a send is in flight, since Beast allows one
// write at a time).

#include "websocket_session.h"

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/engine/server/websocket.h"

#include "transport_names.h"

namespace glimmerbox::engine::server {

// A WebSocket over the upgraded connection. Lives on the connection's strand: every method is
// called there. One read and one write may be outstanding together; writes (text, ping and the
// closing handshake) are never concurrent because their callers are serial and a close asked
// for during a write waits for it.
class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  explicit BeastWebSocket(beast::tcp_stream stream) : ws_(std::move(stream)) {}

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  base::Task<base::Result<WsMessage>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
    (void)n;
    if (ec) co_return base::fail(base::ErrorCode::kClosed, "websocket read: " + ec.message());
    WsMessage message;
    message.kind = ws_.got_text() ? WsMessage::Kind::kText : WsMessage::Kind::kBinary;
    message.data = beast::buffers_to_string(buffer.data());
    co_return message;
  }

  base::Task<base::Result<void>> send_text(std::string text) override {
    if (closing_ || aborted_) co_return base::fail(base::ErrorCode::kClosed, "websocket send: connection closing");
    writing_ = true;
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kUseTuple);
    (void)n;
    writing_ = false;
    co_await finish_deferred_close();
    if (ec) co_return base::fail(base::ErrorCode::kClosed, "websocket send: " + ec.message());
    co_return base::Result<void>{};
  }

  base::Task<base::Result<void>> ping() override {
    if (closing_ || aborted_) co_return base::fail(base::ErrorCode::kClosed, "websocket ping: connection closing");
    writing_ = true;
    auto [ec] = co_await ws_.async_ping({}, kUseTuple);
    writing_ = false;
    co_await finish_deferred_close();
    if (ec) co_return base::fail(base::ErrorCode::kClosed, "websocket ping: " + ec.message());
    co_return base::Result<void>{};
  }

  void abort() override {
    aborted_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Server shutdown: a closing handshake now, or after the send in flight.
  void request_close() {
    if (closing_ || aborted_) return;
    if (writing_) {
      close_pending_ = true;
      return;
    }
    closing_ = true;
    // The handshake may outlive the connection task; it keeps the socket alive itself.
    asio::co_spawn(ws_.get_executor(), [](std::shared_ptr<BeastWebSocket> self) -> base::Task<void> {
      co_await self->close_handshake();
    }(shared_from_this()), asio::detached);
  }

  // After the route's task: end the connection politely if it is still open.
  base::Task<void> finish() {
    if (aborted_ || closing_ || !ws_.is_open()) co_return;
    closing_ = true;
    co_await close_handshake();
  }

 private:
  base::Task<void> finish_deferred_close() {
    if (!close_pending_ || closing_) co_return;
    close_pending_ = false;
    closing_ = true;
    co_await close_handshake();
  }

  // Bounded: a peer that never answers the close frame is dropped after two seconds.
  base::Task<void> close_handshake() {
    asio::steady_timer limit(ws_.get_executor(), std::chrono::seconds(2));
    limit.async_wait([this](beast::error_code ec) {
      if (!ec) abort();
    });
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kUseTuple);
    (void)ec;
    limit.cancel();
  }

  websocket::stream<beast::tcp_stream> ws_;
  bool writing_ = false;
  bool close_pending_ = false;
  bool closing_ = false;
  bool aborted_ = false;
};

void request_close(BeastWebSocket& socket) { socket.request_close(); }

void abort_websocket(BeastWebSocket& socket) { socket.abort(); }

base::Task<void> serve_websocket(beast::tcp_stream stream, http::request<http::string_body> upgrade_request,
                                 std::shared_ptr<WebSocketTask> task, std::size_t message_limit,
                                 std::shared_ptr<BeastWebSocket>& open, const bool& stop_requested) {
  auto socket = std::make_shared<BeastWebSocket>(std::move(stream));
  auto& ws = socket->stream();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(message_limit);
  // Each message leaves as one frame in one write. By default the library cuts a message into
  // frames of its 4 KB write buffer and writes them one at a time, which made a batch of the
  // frame stream (over 100 KB) dozens of writes and capped it at about 100 MB/s on loopback.
  ws.auto_fragment(false);
  // And it leaves at once: a message is one write already, so waiting to fill a segment saves
  // nothing. With Nagle's wait on, the tail of a large message (the part past its last full
  // segment) waited for the peer's acknowledgement of the data before it, which a peer that
  // delays its acknowledgements sends only after 40 ms: the frame stream's last batch of an
  // answer often arrived 40 ms late. Failing to set it only costs that wait, so it is ignored.
  beast::error_code nodelay_failed;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nodelay_failed);
  auto [ec] = co_await ws.async_accept(upgrade_request, kUseTuple);
  if (ec) {
    socket->abort();
    co_return;  // the slot held by `task` is released when it goes
  }
  open = socket;
  if (stop_requested) socket->request_close();
  auto executor = co_await asio::this_coro::executor;
  auto [error] = co_await asio::co_spawn(executor, (*task)(*socket), kUseTuple);
  if (error) base::report_panic("websocket task", error);
  task.reset();
  open.reset();
  co_await socket->finish();
}

}  // namespace glimmerbox::engine::server
