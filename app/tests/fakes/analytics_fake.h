#pragma once
// A loopback stand-in for the analytics service's capture API: it records every request and
// every capture body, and answers each with the status the test sets. Thread-safe.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/test/loopback_http_server.h"

namespace glimmerbox::app::fakes {

// Records capture bodies; answers each with `status`.
class AnalyticsFake {
 public:
  AnalyticsFake()
      : server_([this](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& connection) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.method + " " + request.target);
            if (request.target == "/capture/") bodies_.push_back(nlohmann::ordered_json::parse(request.body));
          }
          connection.respond(status_.load(), "{}");
        }) {}
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<nlohmann::ordered_json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<nlohmann::ordered_json> events(std::string_view name) const {
    std::vector<nlohmann::ordered_json> found;
    for (const nlohmann::ordered_json& body : bodies()) {
      if (body["event"] == name) found.push_back(body);
    }
    return found;
  }
  std::atomic<int> status_{200};

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::ordered_json> bodies_;
  std::vector<std::string> requests_;
  test::LoopbackHttpServer server_;
};

}  // namespace glimmerbox::app::fakes
