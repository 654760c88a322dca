#pragma once
// A loopback stand-in for the sync service's upload road and its storage, inside the benchmark
// with Beast's HTTP parsing (the engine's own HTTP stack): POST /init (a new account, then its wrapped key),
// POST /upload, PUT /storage/<id>, POST /upload/complete, on keep-alive connections. It reads
// every body whole and answers at once, keeping only counts and the last /upload body, so that
// a benchmark pointing both its curl baseline and the client at it measures the client: the
// Python stand-in of the tests parses every body and costs more than the transfer itself.
//
//   bench::SyncUploadStandIn stand_in;
//   config.api_base_url = stand_in.url();
//   stand_in.counts();                       // requests and bytes seen
//
// Not a sync service: it checks nothing, and the download routes are the tests' stand-in's.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace glimmerbox::bench {

class SyncUploadStandIn {
 public:
  struct Counts {
    std::uint64_t uploads = 0;     // POST /upload
    std::uint64_t puts = 0;        // PUT /storage/...
    std::uint64_t put_bytes = 0;   // their bodies' bytes
    std::uint64_t completes = 0;   // POST /upload/complete
    std::uint64_t refused = 0;     // anything else
  };

  SyncUploadStandIn() : acceptor_(io_) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { accept_loop(); });
  }
  ~SyncUploadStandIn() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    acceptor_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& session : sessions_) session.join();
  }
  SyncUploadStandIn(const SyncUploadStandIn&) = delete;
  SyncUploadStandIn& operator=(const SyncUploadStandIn&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  [[nodiscard]] Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  // The body of the latest POST /upload, for a check after the timed part.
  [[nodiscard]] std::string last_upload_body() const {
    std::lock_guard lock(mutex_);
    return last_upload_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    counts_ = Counts{};
    last_upload_.clear();
  }

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  void accept_loop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      socket.set_option(boost::asio::ip::tcp::no_delay(true));
      std::lock_guard lock(mutex_);
      open_fds_.insert(socket.native_handle());
      sessions_.emplace_back([this, owned = std::move(socket)]() mutable { session(owned); });
    }
  }

  // One thread a connection, blocking: the header through Beast, then the body in one receive
  // that waits for all of it (a reactor's read a piece at a time costs more than the copy).
  void session(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::buffer_body> parser;  // its body read below, not by Beast
      parser.eager(false);
      parser.body_limit(std::uint64_t{1} << 30);  // checked on the header's Content-Length
      http::read_header(socket, buffer, parser, ec);
      if (ec) break;
      const auto& head = parser.get();
      if (!parser.content_length() && parser.chunked()) break;  // not sent by curl or the client here
      if (boost::beast::iequals(head[http::field::expect], "100-continue")) {
        // curl asks before sending a large body and would otherwise wait a second for the answer.
        http::response<http::empty_body> proceed(http::status::continue_, head.version());
        http::write(socket, proceed, ec);
        if (ec) break;
      }
      Request request(head.method(), head.target(), head.version());
      request.keep_alive(head.keep_alive());
      const std::size_t length = static_cast<std::size_t>(parser.content_length().value_or(0));
      std::string& body = request.body();
      body.resize(length);
      const std::size_t buffered = std::min(length, buffer.size());
      std::memcpy(body.data(), buffer.data().data(), buffered);
      buffer.consume(buffered);
      std::size_t have = buffered;
      while (have < length) {
        const ssize_t got = ::recv(socket.native_handle(), body.data() + have, length - have, MSG_WAITALL);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
      }
      if (have < length) break;
      Response response = answer(request);
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !response.keep_alive()) break;
    }
    std::lock_guard lock(mutex_);
    open_fds_.erase(socket.native_handle());
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  Response answer(Request& request) {
    namespace http = boost::beast::http;
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    Response response(http::status::ok, request.version());
    response.set(http::field::content_type, "application/json");
    std::lock_guard lock(mutex_);
    if (request.method() == http::verb::put && path.starts_with("/storage/")) {
      ++counts_.puts;
      counts_.put_bytes += request.body().size();
      response.set(http::field::content_type, "text/plain");
    } else if (request.method() == http::verb::post && path == "/upload") {
      const std::uint64_t id = ++counts_.uploads;
      response.body() = "{\"success\":true,\"blob_id\":\"blob-" + std::to_string(id) + "\",\"upload_url\":\"" + url() +
                        "/storage/blob-" + std::to_string(id) + "?signature=bench\",\"expires_in\":3600}";
      last_upload_.swap(request.body());
    } else if (request.method() == http::verb::post && path == "/upload/complete") {
      ++counts_.completes;
      response.body() = R"({"success":true,"storage_used":0,"storage_limit":10737418240})";
    } else if (request.method() == http::verb::post && path == "/init") {
      // The first call of a device finds a new account; the second brings its wrapped key.
      const bool wrapped = request.body().find("\"encrypted_master_key\"") != std::string::npos;
      response.body() = wrapped ? R"({"success":true})" : R"({"success":true,"is_new_user":true})";
    } else {
      ++counts_.refused;
      response.result(http::status::not_found);
      response.body() = R"({"success":false,"error":"not served by the benchmark's stand-in"})";
    }
    return response;
  }

  boost::asio::io_context io_;  // owns the sockets; nothing runs it
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_thread_;
  mutable std::mutex mutex_;
  std::set<int> open_fds_;
  std::list<std::thread> sessions_;
  Counts counts_;
  std::string last_upload_;
};

}  // namespace glimmerbox::bench
