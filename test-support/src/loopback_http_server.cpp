#include "glimmerbox/test/loopback_http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace glimmerbox::test {

namespace {

// Reads until `buffer` holds at least `size` bytes; false at end of stream or error.
bool fill(int fd, std::string& buffer, std::size_t size) {
  char chunk[16384];
  while (buffer.size() < size) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `buffer` contains `marker` at or after `from`; its position, or npos.
std::size_t fill_until(int fd, std::string& buffer, std::string_view marker, std::size_t from) {
  while (true) {
    auto found = buffer.find(marker, from);
    if (found != std::string::npos) return found;
    if (!fill(fd, buffer, buffer.size() + 1)) return std::string::npos;
  }
}

std::optional<ReceivedRequest> read_request(int fd) {
  std::string buffer;
  auto head_end = fill_until(fd, buffer, "\r\n\r\n", 0);
  if (head_end == std::string::npos) return std::nullopt;
  ReceivedRequest request;
  std::string_view head(buffer.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.rfind(' ');
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  while (line_end != std::string_view::npos && line_end < head.size()) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::size_t body_start = head_end + 4;
  if (auto length = request.header("Content-Length")) {
    std::size_t size = std::stoul(*length);
    if (!fill(fd, buffer, body_start + size)) return std::nullopt;
    request.body = buffer.substr(body_start, size);
  } else if (request.header("Transfer-Encoding") == "chunked") {
    std::size_t position = body_start;
    while (true) {
      auto size_end = fill_until(fd, buffer, "\r\n", position);
      if (size_end == std::string::npos) return std::nullopt;
      std::size_t size = std::stoul(buffer.substr(position, size_end - position), nullptr, 16);
      position = size_end + 2;
      if (size == 0) break;
      if (!fill(fd, buffer, position + size + 2)) return std::nullopt;
      request.body += buffer.substr(position, size);
      position += size + 2;
    }
  }
  return request;
}

}  // namespace

std::vector<std::string> ReceivedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      values.push_back(value);
    }
  }
  return values;
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  auto values = header_values(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

void LoopbackHttpServer::Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client gave up; the test checks what it saw
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LoopbackHttpServer::Connection::respond(int status, std::string_view body,
                                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  write(head);
  write(body);
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    std::abort();  // the test cannot run without its server
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  char byte = 0;
  (void)!::write(stop_pipe_[1], &byte, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void LoopbackHttpServer::serve() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stops sending must not wedge the server (and the test) for ever.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Connection connection(fd);
    if (auto request = read_request(fd)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      handler_(*request, connection);
    }
    if (connection.held()) {
      held_.push_back(fd);
    } else {
      ::close(fd);
    }
  }
}

}  // namespace glimmerbox::test
