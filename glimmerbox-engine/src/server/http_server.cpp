// The transport over Beast. One coroutine per connection on its own strand reads a request,
// converts it to our HttpRequest, runs the router, and writes the answer; a WebSocket upgrade
// hands the stream to the WebSocket session (websocket_session.cpp).
//
// Shutdown works per connection on its strand: a connection in its read phase is closed (no
// request is lost: none was received), one in its handling phase finishes its answer and then
// closes, a WebSocket gets a closing handshake (deferred while a send is in flight, since Beast
// allows one write at a time).

#include "glimmerbox/engine/server/http_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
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

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/runtime.h"

#include "transport_names.h"
#include "websocket_session.h"

namespace glimmerbox::engine::server {

namespace {

const auto& server_log() {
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

http::response<http::string_body> to_message(HttpResponse& response, unsigned version, bool keep_alive) {
  http::response<http::string_body> message(static_cast<http::status>(response.status), version);
  for (const auto& [name, value] : response.headers.entries()) message.insert(name, value);
  message.body() = std::move(response.body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  return message;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // One connection. Phase and the WebSocket pointer are touched only on the connection's strand.
  struct Connection {
    enum class Phase { kReading, kHandling, kWebSocket };
    explicit Connection(tcp::socket socket) : executor(socket.get_executor()), stream(std::move(socket)) {}
    asio::any_io_executor executor;  // the connection's strand; stays valid after the upgrade
    beast::tcp_stream stream;        // moved into the WebSocket on upgrade
    Phase phase = Phase::kReading;
    bool stop_requested = false;
    std::shared_ptr<BeastWebSocket> ws;  // while the WebSocket task runs
  };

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
        server_log()->warn("accept failed: {}", ec.message());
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
    auto [error] = co_await asio::co_spawn(executor, self->serve_http(*connection), kUseTuple);
    if (error) server_log()->error("connection ended with an error: {}", base::exception_text(error));
    if (connection->phase != Connection::Phase::kWebSocket) {
      beast::error_code ignored;
      connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      connection->stream.socket().close(ignored);
    }
    self->forget(id);
  }

  base::Task<void> serve_http(Connection& c) {
    beast::flat_buffer buffer;
    while (!c.stop_requested) {
      c.phase = Connection::Phase::kReading;
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.body_limit);
      c.stream.expires_after(options.read_timeout);
      auto [ec, n] = co_await http::async_read(c.stream, buffer, parser, kUseTuple);
      (void)n;
      if (ec == http::error::body_limit) {
        HttpResponse too_large = HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
        auto message = to_message(too_large, parser.get().version(), false);
        c.stream.expires_after(options.write_timeout);
        co_await http::async_write(c.stream, message, kUseTuple);
        co_return;
      }
      if (ec) co_return;  // closed by the peer, timed out, malformed, or interrupted by stop()
      c.phase = Connection::Phase::kHandling;
      c.stream.expires_never();
      http::request<http::string_body> raw = parser.release();
      HttpRequest request = to_request(raw);
      HttpResponse response = co_await handle(request);

      if (response.status == 101 && response.upgrade && request.websocket_upgrade) {
        c.phase = Connection::Phase::kWebSocket;
        auto session = serve_websocket(std::move(c.stream), std::move(raw), std::move(response.upgrade),
                                       options.websocket_message_limit, c.ws, c.stop_requested);
        co_await std::move(session);
        co_return;
      }
      response.upgrade.reset();
      const bool keep_alive = raw.keep_alive() && !c.stop_requested;
      auto message = to_message(response, raw.version(), keep_alive);
      c.stream.expires_after(options.write_timeout);
      auto [write_ec, written] = co_await http::async_write(c.stream, message, kUseTuple);
      (void)written;
      if (write_ec || !keep_alive) co_return;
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
  const std::string where = impl->options.address + ":" + std::to_string(impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::ErrorCode::kIo, "failed to bind " + where + ": " + ec.message());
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

void HttpServer::stop() {
  std::vector<std::shared_ptr<Impl::Connection>> open;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping && impl_->connections.empty() && !impl_->accept_loop_running) return;
    impl_->stopping = true;
    for (auto& [id, connection] : impl_->connections) open.push_back(connection);
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  for (auto& connection : open) {
    asio::post(connection->executor, [connection] { Impl::interrupt(*connection); });
  }
  std::unique_lock lock(impl_->mutex);
  const bool done = impl_->all_closed.wait_for(lock, impl_->options.shutdown_grace, [&] {
    return impl_->connections.empty() && !impl_->accept_loop_running;
  });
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
  impl_->all_closed.wait_for(lock, std::chrono::seconds(2),
                             [&] { return impl_->connections.empty() && !impl_->accept_loop_running; });
}

}  // namespace glimmerbox::engine::server
