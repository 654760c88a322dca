#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for client tests. One thread
// accepts connections one at a time, reads one request from each, records it and hands it to
// the test's handler, which answers (or misbehaves) through the Connection. Connections are
// closed after the handler returns unless it holds them open.
//
// Thread safety: requests() may be called from the test thread while the server runs.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace glimmerbox::test {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as on the request line: origin form, or absolute form via a proxy
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                                          // de-chunked

  // Every value of the header `name`, compared without case, in the order sent.
  [[nodiscard]] std::vector<std::string> header_values(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class LoopbackHttpServer {
 public:
  class Connection {
   public:
    explicit Connection(int fd) : fd_(fd) {}
    // Raw bytes, for broken or partial answers.
    void write(std::string_view bytes);
    // A complete answer with Content-Length, closing the connection afterwards.
    void respond(int status, std::string_view body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Leaves the connection open and unanswered until the server stops.
    void hold() { held_ = true; }
    [[nodiscard]] bool held() const { return held_; }

   private:
    int fd_;
    bool held_ = false;
  };
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve();

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::vector<int> held_;  // serve() thread only, then the destructor
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace glimmerbox::test
