// The transport over Beast. One coroutine per connection on its own strand reads a request,
// converts it to our HttpRequest, runs the router, and writes the answer; a WebSocket upgrade
// hands the stream to the WebSocket session (websocket_session.cpp).
//
// Shutdown works per connection on its strand: a connection in its read phase is closed (no
// request is lost: none was received), one in its handling phase finishes its answer and then
// closes, a WebSocket gets a closing handshake (deferred while a send is in flight, since Beast
// allows one write at a time).

#include "glimmerbox/engine/server/http_server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "glimmerbox/base/http_request_parser.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/runtime.h"

#include "transport_names.h"
#include "websocket_session.h"

namespace glimmerbox::engine::server {

namespace {

const auto& http_server_log() {
  static const auto logger = base::logger("glimmerbox_engine::server");
  return logger;
}

HttpRequest to_request(const http::request<http::string_body>& message) {
  HttpRequest request = HttpRequest::make(std::string(message.method_string()), std::string(message.target()));
  request.version = message.version();
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.body = message.body();
  request.websocket_upgrade = websocket::is_upgrade(message) && message.count(http::field::sec_websocket_key) > 0;
  return request;
}

// A request the transport answers itself, before (or instead of) the router.
struct Refusal {
  unsigned status;
  std::string text;
};

Refusal bad_request(std::string_view cause) { return {400, "Bad Request: " + std::string(cause)}; }

// What to answer when reading a request failed, or nothing when the connection should just
// close (the peer left, an idle keep-alive ran out, the server is stopping). `partial` says
// bytes of a request had arrived; `unread` is the part of the head the parser has not taken.
std::optional<Refusal> refusal_for_read_error(const beast::error_code& ec, bool deadline_passed, bool partial,
                                              bool request_line_parsed, std::string_view unread,
                                              std::size_t header_limit) {
  if (ec == http::error::body_limit) return Refusal{413, "Failed to buffer the request body: length limit exceeded"};
  // A line of the chunked framing (a chunk's size line or the trailer) longer than the read
  // buffer may hold.
  if (ec == http::error::buffer_overflow) return Refusal{431, "Request Header Fields Too Large"};
  if (ec == http::error::header_limit) {
    // The parser waits for the whole head before it parses the request line again, so a
    // complete line may still be unparsed: it fit when its line end is within the limit.
    const bool line_fits =
        request_line_parsed || unread.substr(0, header_limit).find('\n') != std::string_view::npos;
    if (line_fits) return Refusal{431, "Request Header Fields Too Large"};
    return Refusal{414, "URI Too Long"};
  }
  if (ec == asio::error::operation_aborted && deadline_passed) {
    if (!partial) return std::nullopt;  // an idle keep-alive connection
    return Refusal{408, "Request Timeout"};
  }
  // Malformed requests. need_more and partial_message mean the peer stopped or left mid-way,
  // end_of_stream that it closed between requests: nobody to answer.
  if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
      ec != http::error::need_buffer && ec != http::error::buffer_overflow) {
    return bad_request(ec.message());
  }
  return std::nullopt;
}

// Checks of a parsed head that the parser leaves to its caller.
std::optional<Refusal> refusal_for_head(const http::request<http::string_body>& message, std::size_t field_limit) {
  if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) > field_limit) {
    return Refusal{431, "Request Header Fields Too Large"};
  }
  // Two Host fields leave the target authority ambiguous between us and any proxy on the way.
  if (message.count(http::field::host) > 1) return bad_request("more than one Host field");
  // A transfer coding other than a final chunked leaves the body's length unknown; reading on
  // would take body bytes for the next request.
  if (message.count(http::field::transfer_encoding) > 0 && !message.chunked()) {
    return bad_request("unsupported Transfer-Encoding");
  }
  return std::nullopt;
}

// A Beast body over BodyPieces: each piece is handed to the socket as it is, never copied. The
// serializer asks for the next piece only once the socket has taken the one before, which is
// then released.
struct PiecesBody {
  using value_type = std::shared_ptr<BodyPieces>;

  static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (body_ && next_ > 0) body_->sent(next_ - 1);
      while (body_ && next_ < body_->count()) {
        const std::string_view piece = body_->piece(next_++);
        if (piece.empty()) continue;
        return std::pair(const_buffers_type(piece.data(), piece.size()), next_ < body_->count());
      }
      return boost::none;
    }

   private:
    const value_type& body_;
    std::size_t next_ = 0;
  };
};

template <class Body>
http::response<Body> to_message(HttpResponse& response, unsigned version, bool keep_alive,
                                typename Body::value_type body) {
  http::response<Body> message(static_cast<http::status>(response.status), version);
  for (const auto& [name, value] : response.headers.entries()) message.insert(name, value);
  message.body() = std::move(body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  return message;
}

http::response<http::string_body> to_message(HttpResponse& response, unsigned version, bool keep_alive) {
  return to_message<http::string_body>(response, version, keep_alive, std::move(response.body));
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // One connection. Phase and the WebSocket pointer are touched only on the connection's strand.
  struct Connection {
    enum class Phase { kReading, kHandling, kWebSocket };
    explicit Connection(tcp::socket socket)
        : executor(socket.get_executor()), stream(std::move(socket)), read_deadline(executor) {}
    asio::any_io_executor executor;  // the connection's strand; stays valid after the upgrade
    beast::tcp_stream stream;        // moved into the WebSocket on upgrade
    Phase phase = Phase::kReading;
    bool stop_requested = false;
    std::shared_ptr<BeastWebSocket> ws;  // while the WebSocket task runs
    // The limit of the read in progress. The stream's own expiry would close the socket, and a
    // client stalled inside a request is owed a 408 first; this timer only cancels the read.
    // It is armed lazily: a wait that ends while a later read runs moves on to that read's
    // deadline instead of being cancelled and set again for every request, which cost two
    // timer-queue changes and a completion per request on a busy keep-alive connection.
    asio::steady_timer read_deadline;
    std::chrono::steady_clock::time_point read_started;  // of the read in progress
    bool reading = false;          // a read is in progress
    bool deadline_armed = false;   // a wait on read_deadline is pending
    bool deadline_passed = false;  // the last read was cut by its deadline
  };

  // How long, and how many bytes, a refused client may still send before the connection
  // closes: closing with its bytes unread would reset the connection, which can destroy the
  // answer before the client reads it.
  static constexpr std::chrono::seconds kLingerTime{2};
  static constexpr std::size_t kLingerBytes = 1024 * 1024;

  Impl(base::Runtime& rt, Router r, HttpServerOptions o)
      : runtime(rt), router(std::move(r)), options(std::move(o)), acceptor(asio::make_strand(rt.io_context())) {}

  base::Runtime& runtime;
  Router router;
  HttpServerOptions options;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::condition_variable all_closed;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;
  bool stopping = false;
  bool accept_loop_running = false;
  std::chrono::steady_clock::time_point stop_began;  // set with `stopping`
  // Read on connection strands without the mutex: a request handled while the shutdown begins
  // may finish before the connection's interrupt reaches its strand, and must not upgrade.
  std::atomic<bool> refusing{false};

  static base::Task<void> accept_loop(std::shared_ptr<Impl> self) {
    co_await self->accept_connections();
    std::lock_guard lock(self->mutex);
    self->accept_loop_running = false;
    self->all_closed.notify_all();
  }

  base::Task<void> accept_connections() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(runtime.io_context()), kUseTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
        http_server_log()->warn("accept failed: {}", ec.message());
        continue;
      }
      auto connection = std::make_shared<Connection>(std::move(socket));
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mutex);
        if (stopping) continue;  // the socket closes with `connection`
        id = next_id++;
        connections.emplace(id, connection);
      }
      asio::co_spawn(connection->executor, serve(shared_from_this(), connection, id), [](std::exception_ptr error) {
        if (error) base::report_panic("http connection", error);
      });
    }
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    connections.erase(id);
    all_closed.notify_all();
  }

  // Exceptions are caught by running the body as a child whose outcome is a value: g++ 12
  // miscompiles co_await inside try blocks of coroutines.
  static base::Task<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Connection> connection, std::uint64_t id) {
    auto executor = co_await asio::this_coro::executor;
    auto [error] = co_await asio::co_spawn(executor, self->serve_http(connection), kUseTuple);
    if (error) http_server_log()->error("connection ended with an error: {}", base::exception_text(error));
    if (connection->phase != Connection::Phase::kWebSocket) {
      beast::error_code ignored;
      connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      connection->stream.socket().close(ignored);
    }
    self->forget(id);
  }

  base::Task<void> serve_http(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    beast::flat_buffer buffer(options.header_limit + base::kRequestBufferSlack);
    while (!c.stop_requested) {
      c.phase = Connection::Phase::kReading;
      base::GuardedRequestParser parser(options.header_limit, options.header_field_limit);
      parser.header_limit(options.header_limit);
      parser.body_limit(options.body_limit);
      const bool pipelined = buffer.size() > 0;
      auto ec = co_await read_request(connection, buffer, parser);
      if (ec) {
        if (c.stop_requested) co_return;  // interrupted by stop(): nothing is owed
        const std::string_view unread(static_cast<const char*>(buffer.data().data()), buffer.size());
        const bool request_line_parsed = parser.got_some() && !parser.get().method_string().empty();
        const auto refusal = refusal_for_read_error(ec, c.deadline_passed, pipelined || parser.got_some(),
                                                    request_line_parsed, unread, options.header_limit);
        if (refusal) co_await refuse(c, *refusal);
        co_return;
      }
      http::request<http::string_body> raw = parser.release();
      if (const auto refusal = refusal_for_head(raw, options.header_field_limit)) {
        co_await refuse(c, *refusal);
        co_return;
      }
      c.phase = Connection::Phase::kHandling;
      HttpRequest request = to_request(raw);
      HttpResponse response = co_await handle(request);

      if (response.status == 101 && response.upgrade && (c.stop_requested || refusing.load())) {
        // A WebSocket opened now would only be closed again, and would hold the shutdown.
        response = HttpResponse::text(503, "Service Unavailable: the server is shutting down");
        c.stop_requested = true;
      }
      if (response.status == 101 && response.upgrade && request.websocket_upgrade) {
        c.phase = Connection::Phase::kWebSocket;
        auto session = serve_websocket(std::move(c.stream), std::move(raw), std::move(response.upgrade),
                                       options.websocket_message_limit, c.ws, c.stop_requested);
        co_await std::move(session);
        co_return;
      }
      response.upgrade.reset();
      const bool keep_alive = raw.keep_alive() && !c.stop_requested && !refusing.load();
      beast::error_code write_ec;
      c.stream.expires_after(options.write_timeout);
      if (response.body_pieces) {
        auto message = to_message<PiecesBody>(response, raw.version(), keep_alive, std::move(response.body_pieces));
        std::tie(write_ec, std::ignore) = co_await http::async_write(c.stream, message, kUseTuple);
      } else {
        auto message = to_message(response, raw.version(), keep_alive);
        std::tie(write_ec, std::ignore) = co_await http::async_write(c.stream, message, kUseTuple);
      }
      if (write_ec || !keep_alive) co_return;
    }
  }

  // One request, head and body, within options.read_timeout.
  base::Task<beast::error_code> read_request(std::shared_ptr<Connection> connection, beast::flat_buffer& buffer,
                                             base::GuardedRequestParser& parser) {
    Connection& c = *connection;
    c.deadline_passed = false;
    c.stream.expires_never();
    c.read_started = std::chrono::steady_clock::now();
    c.reading = true;
    if (!c.deadline_armed) arm_read_deadline(connection, c.read_started + options.read_timeout, options.read_timeout);
    auto [ec, n] = co_await http::async_read(c.stream, buffer, parser, kUseTuple);
    (void)n;
    c.reading = false;
    co_return ec;
  }

  // Waits until `due`, on the connection's strand. A read still running past its own deadline
  // (`limit` after it began) is cut; a read begun since the wait started gets a wait until its
  // deadline; with no read running the timer rests until the next read arms it.
  static void arm_read_deadline(const std::shared_ptr<Connection>& connection,
                                std::chrono::steady_clock::time_point due, std::chrono::steady_clock::duration limit) {
    Connection& c = *connection;
    c.deadline_armed = true;
    c.read_deadline.expires_at(due);
    c.read_deadline.async_wait([weak = std::weak_ptr<Connection>(connection), limit](beast::error_code ec) {
      const auto c = weak.lock();
      if (!c) return;
      c->deadline_armed = false;
      if (ec || !c->reading) return;
      const auto deadline = c->read_started + limit;
      if (std::chrono::steady_clock::now() < deadline) {
        arm_read_deadline(c, deadline, limit);
        return;
      }
      c->deadline_passed = true;
      beast::error_code ignored;
      c->stream.socket().cancel(ignored);
    });
  }

  // Answers `refusal` and closes: the rest of the connection cannot be trusted to be framed
  // as we think. The client's remaining bytes are drained for a while (kLinger*) after our
  // half of the connection is shut, then serve() closes the socket.
  base::Task<void> refuse(Connection& c, const Refusal& refusal) {
    c.phase = Connection::Phase::kHandling;
    HttpResponse response = HttpResponse::text(refusal.status, refusal.text);
    auto message = to_message(response, 11, false);
    c.stream.expires_after(options.write_timeout);
    auto [ec, written] = co_await http::async_write(c.stream, message, kUseTuple);
    (void)written;
    if (ec || c.stop_requested) co_return;
    c.phase = Connection::Phase::kReading;  // stop() may cut the drain short
    beast::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.expires_after(kLingerTime);
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < kLingerBytes && !c.stop_requested) {
      auto [read_ec, got] = co_await c.stream.async_read_some(asio::buffer(sink), kUseTuple);
      if (read_ec) break;
      drained += got;
    }
  }

  // The router with anything it throws turned into a 500, so one faulty handler cannot take
  // the connection (or the process) down.
  base::Task<HttpResponse> handle(HttpRequest& request) {
    auto executor = co_await asio::this_coro::executor;
    auto [error, response] = co_await asio::co_spawn(executor, router.handle(request), kUseTuple);
    if (!error) co_return std::move(response);
    base::report_panic("http handler " + request.method + " " + request.path, error);
    co_return HttpResponse::empty(500);
  }

  // On the connection's strand.
  static void interrupt(Connection& c) {
    c.stop_requested = true;
    switch (c.phase) {
      case Connection::Phase::kReading: {
        beast::error_code ignored;
        c.stream.socket().cancel(ignored);
        c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        break;
      }
      case Connection::Phase::kHandling:
        break;  // answered, then closed (keep-alive is off from now on)
      case Connection::Phase::kWebSocket:
        if (c.ws) request_close(*c.ws);
        break;
    }
  }
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

base::Result<std::unique_ptr<HttpServer>> HttpServer::start(base::Runtime& runtime, Router router,
                                                            HttpServerOptions options) {
  auto impl = std::make_shared<Impl>(runtime, std::move(router), std::move(options));
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl->options.address, ec);
  if (ec) return base::fail(base::ErrorCode::kInvalidInput, "invalid listen address " + impl->options.address);
  const tcp::endpoint endpoint(address, impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  // Connections that arrive while the accept loop is busy (or before it starts) wait here.
  if (!ec) impl->acceptor.listen(kListenBacklog, ec);
  // Only the system's text: callers name the port in their own words around it.
  if (ec) return base::fail(base::ErrorCode::kIo, ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept_loop_running = true;
  asio::co_spawn(impl->acceptor.get_executor(), Impl::accept_loop(impl), [](std::exception_ptr error) {
    if (error) base::report_panic("http accept loop", error);
  });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

void HttpServer::begin_stop() {
  std::vector<std::shared_ptr<Impl::Connection>> open;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->stop_began = std::chrono::steady_clock::now();
    impl_->refusing.store(true);
    for (auto& [id, connection] : impl_->connections) open.push_back(connection);
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  for (auto& connection : open) {
    asio::post(connection->executor, [connection] { Impl::interrupt(*connection); });
  }
}

void HttpServer::stop() {
  begin_stop();
  // How long dropped connections get to end once the grace period is over: their sockets are
  // closed, so only a handler still running holds one.
  constexpr auto kDropWait = std::chrono::milliseconds(500);
  std::unique_lock lock(impl_->mutex);
  const auto ended = [&] { return impl_->connections.empty() && !impl_->accept_loop_running; };
  if (ended()) return;
  const bool done = impl_->all_closed.wait_until(lock, impl_->stop_began + impl_->options.shutdown_grace, ended);
  if (done) return;
  // Past the grace period: drop what is left.
  for (auto& [id, connection] : impl_->connections) {
    asio::post(connection->executor, [connection] {
      if (connection->ws) {
        abort_websocket(*connection->ws);
      } else if (connection->phase != Impl::Connection::Phase::kWebSocket) {
        beast::error_code ignored;
        connection->stream.socket().close(ignored);
      }
    });
  }
  impl_->all_closed.wait_for(lock, kDropWait, ended);
}

}  // namespace glimmerbox::engine::server
