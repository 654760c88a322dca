#include "glimmerbox/base/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "glimmerbox/test/temp_dir.h"

#include "glimmerbox/test/loopback_http_server.h"

namespace glimmerbox::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::LoopbackHttpServer;
using ::testing::Not;
using test::ReceivedRequest;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Every test starts without proxy variables, whatever the machine has, so that requests to the
// loopback servers go straight to them; the variables are put back afterwards.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  HttpClient client_;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

using test::read_file;
using test::TempDir;

// A loopback listener whose accept queue is full and never drained: the kernel drops further
// SYNs, so a connection attempt hangs the way one to an unreachable host does.
class StalledListener {
 public:
  StalledListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    // Backlog 0 admits one connection; these fill it (and the rest wait in SYN-SENT).
    for (int i = 0; i < 3; ++i) {
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(filler);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~StalledListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

struct FormPart {
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string data;
};

// Splits a multipart/form-data body the way a server would: by the boundary of its
// Content-Type, each part being headers, an empty line and the data.
std::vector<FormPart> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<FormPart> parts;
  auto marker = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/form-data") || marker == std::string::npos) {
    ADD_FAILURE() << "not a multipart content type: " << content_type;
    return parts;
  }
  const std::string delimiter = "--" + content_type.substr(marker + 9);
  std::size_t position = body.find(delimiter);
  while (position != std::string::npos) {
    position += delimiter.size();
    if (body.compare(position, 2, "--") == 0) return parts;
    position += 2;
    auto head_end = body.find("\r\n\r\n", position);
    auto next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    FormPart part;
    std::istringstream head(body.substr(position, head_end - position));
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      part.headers[name] = line.substr(colon + 2);
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    position = next + 2;
  }
  ADD_FAILURE() << "multipart body without its closing delimiter";
  return parts;
}

TEST_F(HttpClientTest, SendsJsonBodyAndHeadersAsGiven) {
  LoopbackHttpServer server([](const ReceivedRequest&, LoopbackHttpServer::Connection& connection) {
    connection.respond(201, "{\"id\":7}",
                       {{"Content-Type", "application/json"}, {"X-Multi", "a"}, {"X-Multi", "b"}});
  });
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/v1/items?lang=en&q=a%20b");
  request.headers = {
      {"Authorization", "Bearer token"}, {"X-Trace", "1"}, {"X-Trace", "2"}, {"X-Empty", ""}};
  request.body = JsonBody{"{\"name\":\"caf\xc3\xa9\"}"};
  auto response = client_.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;

  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v1/items?lang=en&q=a%20b");
  EXPECT_EQ(received[0].body, "{\"name\":\"caf\xc3\xa9\"}");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].header("Authorization"), "Bearer token");
  EXPECT_THAT(received[0].header_values("X-Trace"), ElementsAre("1", "2"));
  EXPECT_EQ(received[0].header("X-Empty"), "");
  // No "Expect: 100-continue" round trip that some services never answer.
  EXPECT_EQ(received[0].header("Expect"), std::nullopt);

  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "{\"id\":7}");
  EXPECT_EQ(response->header("CONTENT-type"), "application/json");
  EXPECT_THAT(response->header_values("x-multi"), ElementsAre("a", "b"));
  EXPECT_EQ(response->header("x-absent"), std::nullopt);
}

TEST_F(HttpClientTest, EachMethodAndBodyKindArrivesIntact) {
  LoopbackHttpServer server([](const ReceivedRequest&, LoopbackHttpServer::Connection& connection) {
    connection.respond(200, "answer");
  });
  const std::string binary("a\0b\r\nc", 6);
  struct Case {
    std::string method;
    HttpBody body;
    std::string expected_body;
    std::optional<std::string> expected_type;
    std::string expected_response;
  };
  const Case cases[] = {
      {"GET", std::monostate{}, "", std::nullopt, "answer"},
      {"DELETE", std::monostate{}, "", std::nullopt, "answer"},
      {"POST", std::monostate{}, "", std::nullopt, "answer"},
      {"PUT", RawBody{binary, "audio/wav"}, binary, "audio/wav", "answer"},
      {"PATCH", JsonBody{"[1]"}, "[1]", "application/json", "answer"},
      {"HEAD", std::monostate{}, "", std::nullopt, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/m");
    request.body = c.body;
    auto response = client_.send(request);
    ASSERT_TRUE(response.has_value()) << c.method << ": " << response.error().message;
    EXPECT_EQ(response->body, c.expected_response) << c.method;
    auto received = server.requests();
    ASSERT_EQ(received.size(), i + 1);
    EXPECT_EQ(received[i].method, c.method);
    EXPECT_EQ(received[i].body, c.expected_body) << c.method;
    EXPECT_EQ(received[i].header("Content-Type"), c.expected_type) << c.method;
  }
}

TEST_F(HttpClientTest, MultipartBodyArrivesWithItsParts) {
  LoopbackHttpServer server([](const ReceivedRequest&, LoopbackHttpServer::Connection& connection) {
    connection.respond(200, "{}");
  });
  // Data that looks like a delimiter, with NUL bytes, must come through byte for byte.
  const std::string audio("RIFF\0\0\r\n--x\r\n\xff", 14);
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/v1/audio/transcriptions");
  request.body = MultipartBody{{
      {"model", "model-large", std::nullopt, std::nullopt},
      {"file", audio, "chunk 1.wav", "audio/wav"},
  }};
  auto response = client_.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;

  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  auto parts = parse_multipart(received[0].header("Content-Type").value_or(""), received[0].body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers["content-disposition"], "form-data; name=\"model\"");
  EXPECT_EQ(parts[0].data, "model-large");
  EXPECT_EQ(parts[1].headers["content-disposition"],
            "form-data; name=\"file\"; filename=\"chunk 1.wav\"");
  EXPECT_EQ(parts[1].headers["content-type"], "audio/wav");
  EXPECT_EQ(parts[1].data, audio);
}

TEST_F(HttpClientTest, AnyStatusIsAResponseAndRedirectsFollowOnlyWhenAsked) {
  LoopbackHttpServer server(
      [&](const ReceivedRequest& request, LoopbackHttpServer::Connection& connection) {
        if (request.target == "/old") {
          connection.respond(302, "moved", {{"Location", "/new"}, {"X-Hop", "first"}});
        } else if (request.target == "/new") {
          connection.respond(200, "here", {{"X-Hop", "final"}});
        } else {
          connection.respond(404, "no such thing");
        }
      });
  struct Case {
    const char* path;
    bool follow;
    int status;
    const char* body;
    std::vector<std::string_view> hops;  // x-hop values of the returned response
  };
  const Case cases[] = {
      {"/missing", false, 404, "no such thing", {}},
      {"/old", false, 302, "moved", {"first"}},
      // Only the final response's headers: a redirect's must not leak into them.
      {"/old", true, 200, "here", {"final"}},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = server.url(c.path);
    request.follow_redirects = c.follow;
    auto response = client_.send(request);
    ASSERT_TRUE(response.has_value()) << c.path << ": " << response.error().message;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
    EXPECT_EQ(response->header_values("x-hop"), c.hops) << c.path << " follow=" << c.follow;
  }
}

TEST_F(HttpClientTest, TimeLimitsEndStalledRequests) {
  StalledListener stalled;
  LoopbackHttpServer silent([](const ReceivedRequest&, LoopbackHttpServer::Connection& connection) {
    connection.hold();
  });
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds timeout;
  };
  const std::string stalled_url =
      "http://127.0.0.1:" + std::to_string(stalled.port()) + "/slow?key=secret";
  const Case cases[] = {
      // The connection never completes: the connect limit ends it long before the total one.
      {"connect", stalled_url, 300ms, 30000ms},
      // Connected, the request sent, and no answer ever: the total limit ends it.
      {"total", silent.url("/slow?key=secret"), 30000ms, 300ms},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.connect_timeout = c.connect_timeout;
    request.timeout = c.timeout;
    auto start = Clock::now();
    auto response = client_.send(request);
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().code, ErrorCode::kTimeout)
        << c.name << ": " << response.error().message;
    EXPECT_GE(elapsed, 250ms) << c.name;
    EXPECT_LT(elapsed, 5s) << c.name;
    std::string shown = c.url.substr(0, c.url.find('?'));
    EXPECT_THAT(response.error().message, StartsWith("request to " + shown + " failed: "))
        << c.name;
    EXPECT_THAT(response.error().message, Not(HasSubstr("secret"))) << c.name;
  }
}

// A download under way must end soon after its owner stops (an engine shutting down), whatever
// the peer is doing, and leave nothing behind.
TEST_F(HttpClientTest, CancelEndsARequestUnderWay) {
  StalledListener stalled;
  LoopbackHttpServer server([](const ReceivedRequest& request, LoopbackHttpServer::Connection& connection) {
    if (request.target == "/half") connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nmmmm");
    connection.hold();
  });
  test::TempDir dir("gb-http-cancel");
  const fs::path file = dir.path() / "model.bin";
  struct Case {
    const char* name;
    std::string url;
    bool download;
  };
  const Case cases[] = {
      {"connecting", "http://127.0.0.1:" + std::to_string(stalled.port()) + "/model.bin", false},
      {"waiting for the answer", server.url("/silent"), false},
      {"receiving the file", server.url("/half"), true},
  };
  for (const Case& c : cases) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    HttpRequest request;
    request.url = c.url;
    request.connect_timeout = 30s;
    request.timeout = 60s;
    request.cancel = cancel;
    std::thread stopper([cancel] {
      std::this_thread::sleep_for(300ms);
      cancel->store(true);
    });
    const auto start = Clock::now();
    auto response = c.download ? client_.download_to_file(request, file) : client_.send(request);
    const auto elapsed = Clock::now() - start;
    stopper.join();
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().code, ErrorCode::kCancelled) << c.name << ": " << response.error().message;
    EXPECT_THAT(response.error().message, HasSubstr("failed: cancelled")) << c.name;
    EXPECT_LT(elapsed, 3s) << c.name;
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.string() + ".part"));

  // Already stopped: nothing is sent.
  const auto sent = server.requests().size();
  HttpRequest late;
  late.url = server.url("/late");
  late.cancel = std::make_shared<std::atomic<bool>>(true);
  auto response = client_.send(late);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, ErrorCode::kCancelled);
  EXPECT_EQ(server.requests().size(), sent);
}

TEST_F(HttpClientTest, ResponseLargerThanTheCapIsAnError) {
  LoopbackHttpServer server(
      [](const ReceivedRequest& request, LoopbackHttpServer::Connection& connection) {
        const std::string body(1000, 'x');
        if (request.target == "/declared") {
          connection.respond(200, body + "y");
        } else if (request.target == "/exact") {
          connection.respond(200, body);
        } else {
          // No length given: only counting the bytes as they come can stop it.
          connection.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body + "y");
        }
      });
  struct Case {
    const char* path;
    bool fits;
  };
  for (const Case& c :
       {Case{"/declared", false}, Case{"/undeclared", false}, Case{"/exact", true}}) {
    HttpRequest request;
    request.url = server.url(c.path);
    request.max_response_bytes = 1000;
    auto response = client_.send(request);
    if (c.fits) {
      ASSERT_TRUE(response.has_value()) << c.path << ": " << response.error().message;
      EXPECT_EQ(response->body.size(), 1000u);
    } else {
      ASSERT_FALSE(response.has_value()) << c.path;
      EXPECT_EQ(response.error().code, ErrorCode::kInvalidInput) << c.path;
      EXPECT_EQ(response.error().message,
                "request to " + server.url(c.path) + " failed: response larger than 1000 bytes");
    }
  }
}

TEST_F(HttpClientTest, RefusesUnsafeRequestsBeforeSendingAnything) {
  LoopbackHttpServer server([](const ReceivedRequest&, LoopbackHttpServer::Connection& connection) {
    connection.respond(200, "");
  });
  struct Case {
    const char* name;
    HttpRequest request;
    ErrorCode code;
  };
  auto base = [&] {
    HttpRequest request;
    request.url = server.url("/x");
    return request;
  };
  HttpRequest injected = base();
  injected.headers = {{"X-Note", "a\r\nX-Admin: 1"}};
  HttpRequest bad_name = base();
  bad_name.headers = {{"X Note", "a"}};
  HttpRequest forever = base();
  forever.timeout = 0ms;
  HttpRequest bad_part = base();
  bad_part.method = "POST";
  bad_part.body = MultipartBody{{{"f", "x", "a\r\nContent-Type: text/html", std::nullopt}}};
  // Only http and https: a URL from a config file must not read local files.
  HttpRequest local_file = base();
  local_file.url = "file:///etc/hostname";
  const Case cases[] = {
      {"header injection", injected, ErrorCode::kInvalidInput},
      {"header name", bad_name, ErrorCode::kInvalidInput},
      {"no time limit", forever, ErrorCode::kInvalidInput},
      {"part injection", bad_part, ErrorCode::kInvalidInput},
      {"file scheme", local_file, ErrorCode::kInvalidInput},
  };
  for (const Case& c : cases) {
    auto response = client_.send(c.request);
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().code, c.code) << c.name << ": " << response.error().message;
  }
  EXPECT_TRUE(server.requests().empty());

  // Credentials in the URL stay out of the message too.
  HttpRequest refused;
  refused.url =
      "http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/p?token=abc#frag";
  refused.timeout = 0ms;
  auto response = client_.send(refused);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message,
            "request to " + server.url("/p") + " refused: time limits must be positive");
}

TEST_F(HttpClientTest, DownloadWritesTheFileOnlyAfterACompleteSuccess) {
  const std::string content(100000, 'm');
  LoopbackHttpServer server(
      [&](const ReceivedRequest& request, LoopbackHttpServer::Connection& connection) {
        if (request.target == "/model.bin") {
          connection.respond(200, content, {{"ETag", "\"v2\""}});
        } else if (request.target == "/mirror") {
          connection.respond(302, "redirect page", {{"Location", "/model.bin"}});
        } else if (request.target == "/error") {
          connection.respond(500, "internal error page");
        } else if (request.target == "/gone") {
          connection.respond(404, "not here");
        } else if (request.target == "/cut") {
          // Promises more than it sends, then hangs up.
          connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                           content.substr(0, 1000));
        } else {
          connection.respond(200, content);
        }
      });
  TempDir dir;
  const auto destination = dir.path() / "model.bin";
  const auto part = dir.path() / "model.bin.part";

  struct Case {
    const char* path;
    std::size_t max_bytes;
    ErrorCode code;
  };
  const Case failures[] = {
      {"/error", 1 << 20, ErrorCode::kUnavailable},
      {"/gone", 1 << 20, ErrorCode::kNotFound},
      {"/cut", 1 << 20, ErrorCode::kUnavailable},
      {"/big", 1000, ErrorCode::kInvalidInput},
  };
  for (const Case& c : failures) {
    // An older copy stays as it was: never replaced by, or mixed with, a failed download.
    std::ofstream(destination) << "previous";
    HttpRequest request;
    request.url = server.url(c.path);
    request.max_response_bytes = c.max_bytes;
    auto response = client_.download_to_file(request, destination);
    ASSERT_FALSE(response.has_value()) << c.path;
    EXPECT_EQ(response.error().code, c.code) << c.path << ": " << response.error().message;
    EXPECT_THAT(response.error().message,
                StartsWith("download of " + server.url(c.path) + " failed: "));
    EXPECT_EQ(read_file(destination), "previous") << c.path;
    EXPECT_FALSE(std::filesystem::exists(part)) << c.path;
  }

  // Model hosts redirect to a mirror: the redirect's own body must not end up in the file.
  for (const char* path : {"/model.bin", "/mirror"}) {
    std::filesystem::remove(destination);
    HttpRequest request;
    request.url = server.url(path);
    request.follow_redirects = true;
    auto response = client_.download_to_file(request, destination);
    ASSERT_TRUE(response.has_value()) << path << ": " << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("etag"), "\"v2\"");
    EXPECT_TRUE(response->body.empty());
    EXPECT_TRUE(read_file(destination) == content) << path;
    EXPECT_FALSE(std::filesystem::exists(part));
  }
}

TEST_F(HttpClientTest, UsesTheProxyFromTheEnvironment) {
  LoopbackHttpServer proxy([](const ReceivedRequest&, LoopbackHttpServer::Connection& connection) {
    connection.respond(200, "via proxy");
  });
  LoopbackHttpServer origin([](const ReceivedRequest&, LoopbackHttpServer::Connection& connection) {
    connection.respond(200, "direct");
  });
  ASSERT_EQ(::setenv("http_proxy", proxy.url("").c_str(), 1), 0);

  // The proxy is asked for the absolute URL; the name is never resolved here (.test is
  // reserved and would not resolve anyway).
  HttpRequest proxied;
  proxied.url = "http://models.test/files/a.bin?rev=2";
  auto via_proxy = client_.send(proxied);
  ASSERT_TRUE(via_proxy.has_value()) << via_proxy.error().message;
  EXPECT_EQ(via_proxy->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://models.test/files/a.bin?rev=2");

  // no_proxy exempts a host: it is reached directly.
  ASSERT_EQ(::setenv("no_proxy", "127.0.0.1", 1), 0);
  HttpRequest direct;
  direct.url = origin.url("/ping");
  auto response = client_.send(direct);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].target, "/ping");
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  LoopbackHttpServer server(
      [](const ReceivedRequest& request, LoopbackHttpServer::Connection& connection) {
        connection.respond(200, request.target);
      });
  constexpr int kThreads = 4;
  constexpr int kRequests = 25;
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        HttpRequest request;
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        request.url = server.url(path);
        auto response = client_.send(request);
        if (!response.has_value() || response->body != path) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kRequests));
}

}  // namespace
}  // namespace glimmerbox::base
