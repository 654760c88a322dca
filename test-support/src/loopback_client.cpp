#include "glimmerbox/test/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace glimmerbox::test {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

// What one HTTP exchange may take, and what a WebSocket read waits by default.
constexpr auto kHttpExchangeLimit = std::chrono::seconds(120);
constexpr auto kWebSocketReadLimit = std::chrono::milliseconds(60000);

tcp::endpoint loopback(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

HttpReply reply_of(http::response_parser<http::string_body>& parser) {
  HttpReply reply;
  reply.status = parser.get().result_int();
  for (const auto& field : parser.get().base()) {
    reply.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = std::move(parser.get().body());
  return reply;
}

// Runs one asynchronous step of `stream`'s exchange to its end: the stream's time limit
// (expires_after) applies only to asynchronous operations, so a server that accepts and never
// answers ends the step with a timeout instead of blocking the test for good.
template <class Start>
void run_step(boost::asio::io_context& ioc, Start start) {
  std::optional<beast::error_code> result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  if (!result) throw beast::system_error(boost::asio::error::operation_aborted);
  if (*result) throw beast::system_error(*result);
}

}  // namespace

std::string HttpHeaders::operator[](std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (same_name(key, name)) return value;
  }
  return {};
}

std::size_t HttpHeaders::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const auto& field) { return same_name(field.first, name); }));
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body, const HeaderList& headers) {
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, host_of(port));
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  // One limit for the whole exchange: the slowest route a test calls answers well within it.
  stream.expires_after(kHttpExchangeLimit);
  run_step(ioc, [&](auto handler) { stream.async_connect(loopback(port), std::move(handler)); });
  run_step(ioc, [&](auto handler) { http::async_write(stream, req, std::move(handler)); });
  run_step(ioc, [&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
  return reply_of(parser);
}

struct LoopbackHttpConnection::Impl {
  explicit Impl(std::uint16_t port) : stream(ioc), host(host_of(port)) { stream.connect(loopback(port)); }
  boost::asio::io_context ioc;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string host;
};

LoopbackHttpConnection::LoopbackHttpConnection(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}

LoopbackHttpConnection::~LoopbackHttpConnection() = default;

HttpReply LoopbackHttpConnection::get(const std::string& target) {
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, impl_->host);
  req.keep_alive(true);
  http::write(impl_->stream, req);
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(impl_->stream, impl_->buffer, parser);
  return reply_of(parser);
}

int connect_loopback_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawExchange exchange_raw(std::uint16_t port, std::string_view bytes, std::chrono::seconds limit, bool close_sending) {
  RawExchange result;
  const int fd = connect_loopback_socket(port);
  if (fd < 0) return result;
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close_sending) ::shutdown(fd, SHUT_WR);
  char chunk[16384];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) result.closed = true;
    if (n <= 0) break;
    result.received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

bool loopback_port_accepts(std::uint16_t port) {
  const int fd = connect_loopback_socket(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct LoopbackWebSocket::Impl {
  boost::asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  unsigned status = 0;
  std::string error;
};

LoopbackWebSocket::LoopbackWebSocket(std::uint16_t port, const std::string& target, const HeaderList& headers,
                                     std::size_t max_message_bytes)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().connect(loopback(port), ec);
  if (ec) {
    impl_->error = "connect: " + ec.message();
    return;
  }
  impl_->ws.read_message_max(max_message_bytes);
  if (!headers.empty()) {
    impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  }
  websocket::response_type answer;
  impl_->ws.handshake(answer, host_of(port), target, ec);
  impl_->status = answer.result_int();
  if (ec) impl_->error = "handshake: " + ec.message();
}

LoopbackWebSocket::~LoopbackWebSocket() = default;

unsigned LoopbackWebSocket::status() const { return impl_->status; }

bool LoopbackWebSocket::is_open() const { return impl_->error.empty() && impl_->ws.is_open(); }

const std::string& LoopbackWebSocket::error() const { return impl_->error; }

base::Result<std::string> LoopbackWebSocket::read() { return read(kWebSocketReadLimit); }

base::Result<std::string> LoopbackWebSocket::read(std::chrono::milliseconds limit) {
  beast::flat_buffer buffer;
  std::optional<beast::error_code> result;
  impl_->ws.async_read(buffer, [&result](beast::error_code ec, std::size_t) { result = ec; });
  impl_->ioc.restart();
  impl_->ioc.run_for(limit);
  if (!result) {
    // Closing the socket ends the read; its handler must run before `buffer` and `result` go.
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
    impl_->ioc.restart();
    impl_->ioc.run();
    return base::fail(base::ErrorCode::kTimeout, "read: no message within " + std::to_string(limit.count()) + " ms");
  }
  if (*result) return base::fail(base::ErrorCode::kIo, "read: " + result->message());
  return beast::buffers_to_string(buffer.data());
}

base::Result<void> LoopbackWebSocket::write(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec) return base::fail(base::ErrorCode::kIo, "write: " + ec.message());
  return {};
}

base::Result<void> LoopbackWebSocket::close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
  if (ec) return base::fail(base::ErrorCode::kIo, "close: " + ec.message());
  return {};
}

}  // namespace glimmerbox::test
