// The companion server's socket side: a Beast HTTP/1.1 server on 127.0.0.1, on the
// application's runtime. Every read has a time limit and requests have size caps, so a client
// that stalls or floods only loses its own connection. The only unit with Beast in the app.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "glimmerbox/app/companion_server.h"
#include "glimmerbox/app/engine_host.h"
#include "glimmerbox/base/http_request_parser.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kCompanionTransportLogTarget = "brindlewood::server";
constexpr auto kReadLimit = 30s;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1 << 20;
constexpr std::size_t kFieldLimit = 100;
// After refusing an oversized body: how long and how much of the rest is read and dropped.
constexpr auto kDrainLimit = 2s;
constexpr std::size_t kDrainBytes = 8 << 20;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

auto companion_transport_log() { return base::logger(kCompanionTransportLogTarget); }

}  // namespace

struct CompanionServer::Impl : std::enable_shared_from_this<CompanionServer::Impl> {
  base::Runtime& runtime;
  CompanionHandlers handlers;
  CompanionServerOptions options;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<tcp::acceptor> acceptor;  // under `mutex`
  std::optional<std::uint16_t> port;      // set once listening
  bool ended = false;                     // binding failed, the server failed or stop()
  base::TaskHandle task;

  Impl(base::Runtime& r, CompanionHandlers h, CompanionServerOptions o)
      : runtime(r), handlers(std::move(h)), options(std::move(o)) {}

  void finish() {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }

  // What a request that cannot be read is answered, or nothing when the client just left or
  // stalled (end of stream, a cut request, the read's time limit).
  struct Refusal {
    http::status status;
    std::string_view text;
  };
  static std::optional<Refusal> refusal_for(const beast::error_code& ec) {
    if (ec == http::error::body_limit) {
      return Refusal{http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"};
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return Refusal{http::status::request_header_fields_too_large, "Request Header Fields Too Large"};
    }
    if (ec.category() == http::make_error_code(http::error::bad_version).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message && ec != http::error::need_more && ec != http::error::need_buffer) {
      return Refusal{http::status::bad_request, "Bad Request"};
    }
    return std::nullopt;
  }

  // A request that cannot be taken is answered before the connection closes: the answer is
  // written, the sending side shut, and what the client still sends is read and dropped for a
  // moment, so closing with unread bytes does not reset the connection before the client has
  // read it.
  static base::Task<void> refuse(beast::tcp_stream& stream, Refusal why) {
    http::response<http::string_body> refusal{why.status, 11};
    refusal.set(http::field::content_type, "text/plain; charset=utf-8");
    refusal.body() = std::string(why.text);
    refusal.keep_alive(false);
    refusal.prepare_payload();
    stream.expires_after(kReadLimit);
    auto writing = http::async_write(stream, refusal, as_tuple);
    auto [write_error, written] = co_await std::move(writing);
    if (write_error) co_return;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    stream.expires_after(kDrainLimit);
    while (drained < kDrainBytes) {
      auto reading = stream.async_read_some(asio::buffer(sink), as_tuple);
      auto [read_error, read] = co_await std::move(reading);
      if (read_error) break;
      drained += read;
    }
  }

  // `keep` holds the server's state for as long as the connection lives.
  base::Task<void> session([[maybe_unused]] std::shared_ptr<Impl> keep, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer(kHeaderLimit + base::kRequestBufferSlack);
    for (;;) {
      base::GuardedRequestParser parser(kHeaderLimit, kFieldLimit);
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      stream.expires_after(kReadLimit);
      auto reading = http::async_read(stream, buffer, parser, as_tuple);
      auto [read_error, read_bytes] = co_await std::move(reading);
      if (read_error) {
        if (const std::optional<Refusal> why = refusal_for(read_error)) {
          auto refusing = refuse(stream, *why);
          co_await std::move(refusing);
          co_return;
        }
        break;
      }
      http::request<http::string_body> request = parser.release();
      CompanionRequest in;
      in.method = std::string(request.method_string());
      in.target = std::string(request.target());
      for (const auto& field : request) in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      in.body = std::move(request.body());
      // Handlers read files and hand work to the main thread: off the runtime's threads.
      auto routing = base::spawn_blocking([this, in = std::move(in)] { return route_companion_request(in, handlers); });
      CompanionResponse out = co_await std::move(routing);
      http::response<http::string_body> response{static_cast<http::status>(out.status), request.version()};
      for (const auto& [name, value] : out.headers) response.set(name, value);
      response.body() = std::move(out.body);
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      stream.expires_after(kReadLimit);
      auto writing = http::async_write(stream, response, as_tuple);
      auto [write_error, written] = co_await std::move(writing);
      if (write_error || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  base::Task<void> run() {
    auto self = shared_from_this();  // the task may outlive the server object
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    const std::string address = "127.0.0.1:" + std::to_string(options.port);
    if (options.free_own_leftovers && options.port != 0) {
      auto freeing = base::spawn_blocking([this] {
        return free_port_from_own_leftovers(options.port, options.proc_root, 500ms);
      });
      const std::vector<PortHolder> holders = co_await std::move(freeing);
      for (const PortHolder& holder : holders) {
        if (!holder.ours) companion_transport_log()->warn("port {} is held by process {} ({}), not ours: left alone", options.port, holder.pid, holder.exe.string());
      }
    }
    std::string last_error;
    bool bound = false;
    for (int attempt = 0; attempt < options.bind_attempts && !bound; ++attempt) {
      if (attempt > 0) {
        companion_transport_log()->warn("port {} in use, retry {}/{}...", options.port, attempt, options.bind_attempts);
        asio::steady_timer timer(runtime.io_context(), options.bind_pause_unit * attempt);
        auto waiting = timer.async_wait(as_tuple);
        auto [wait_error] = co_await std::move(waiting);
        if (wait_error) break;
      }
      tcp::acceptor candidate(runtime.io_context());
      beast::error_code ec;
      candidate.open(endpoint.protocol(), ec);
      if (!ec) candidate.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) candidate.bind(endpoint, ec);
      if (!ec) candidate.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        last_error = ec.message();
        continue;
      }
      std::lock_guard lock(mutex);
      if (ended) co_return;  // stopped meanwhile
      port = candidate.local_endpoint().port();
      acceptor.emplace(std::move(candidate));
      bound = true;
      changed.notify_all();
    }
    if (!bound) {
      companion_transport_log()->error("failed to bind to {} after {} attempts: {}", address, options.bind_attempts, last_error);
      finish();
      co_return;
    }
    companion_transport_log()->info("Server listening on 127.0.0.1:{}", *port);
    for (;;) {
      auto accepting = acceptor->async_accept(as_tuple);
      auto [accept_error, socket] = co_await std::move(accepting);
      if (accept_error == asio::error::operation_aborted) break;
      if (accept_error) {
        companion_transport_log()->error("accept error: {}", accept_error.message());
        asio::steady_timer timer(runtime.io_context(), 1s);
        auto waiting = timer.async_wait(as_tuple);
        auto [wait_error] = co_await std::move(waiting);
        if (wait_error) break;
        continue;
      }
      runtime.spawn(session(self, std::move(socket)), "companion connection");
    }
    // Closed here, on the task's own strand: no new connection is taken after a stop.
    beast::error_code ignored;
    acceptor->close(ignored);
    finish();
  }
};

CompanionServer::CompanionServer(base::Runtime& runtime, CompanionHandlers handlers, CompanionServerOptions options)
    : impl_(std::make_shared<Impl>(runtime, std::move(handlers), std::move(options))) {}

CompanionServer::~CompanionServer() { stop(); }

void CompanionServer::start() { impl_->task = impl_->runtime.spawn(impl_->run(), "companion server"); }

void CompanionServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ended = true;
    impl_->changed.notify_all();
  }
  if (!impl_->task.valid() || impl_->task.finished()) return;
  // The accept loop ends at its pending accept and closes the listening socket itself.
  impl_->task.cancel();
  (void)impl_->task.join_blocking(base::Clock::now() + 5s);
  companion_transport_log()->info("Received shutdown signal for server");
}

std::optional<std::uint16_t> CompanionServer::wait_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->port.has_value() || impl_->ended; });
  return impl_->port;
}

}  // namespace glimmerbox::app
