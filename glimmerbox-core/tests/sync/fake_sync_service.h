#pragma once
// The loopback stand-in for the sync service (testdata/fake-sync-service), started by a test:
//
//   glimmerbox::test::FakeSyncService fake("password");   // checks uploads with this password
//   config.api_base_url = fake.url();                      // http://127.0.0.1:<port>
//   fake.set_faults(R"([{"method": "PUT", "path": "/storage/", "action": "status", "status": 503}])");
//   nlohmann::json report = fake.report();                 // blobs with their checks, requests
//
// Started with {"--state", file}, it keeps its accounts and blobs in that file, and restart()
// starts it again on the same port, carrying on (after an "exit" fault ended it, or after
// stop()).
//
// The service is a child process (python3 with python3-cryptography and python3-argon2),
// terminated when the object goes. Not shared between threads.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/process.h"
#include "glimmerbox/test/loopback_client.h"

namespace glimmerbox::test {

class FakeSyncService {
 public:
  // `extra_args` go to the script as they are ("--discard" keeps no blob bytes, for benchmarks).
  explicit FakeSyncService(std::optional<std::string> password = std::nullopt, std::vector<std::string> extra_args = {}) {
    options_.program = "/usr/bin/python3";
    options_.args = {GLIMMERBOX_FAKE_SYNC_SERVICE};
    if (password) {
      options_.args.push_back("--password");
      options_.args.push_back(*password);
    }
    for (std::string& extra : extra_args) options_.args.push_back(std::move(extra));
    options_.stderr_mode = base::OutputMode::kDiscard;
    start();
  }
  ~FakeSyncService() { stop(); }

  // Ends the service (at once), if it runs.
  void stop() {
    if (child_) (void)child_->terminate(std::chrono::seconds(5));
    child_.reset();
  }
  // True once the service has ended by itself (an "exit" fault) within `limit`.
  [[nodiscard]] bool ended_within(std::chrono::milliseconds limit) {
    if (!child_) return true;
    if (!child_->wait(base::deadline_after(limit))) return false;
    child_.reset();
    return true;
  }
  // Starts it again on the same port; the old process is ended first if it still runs.
  void restart() {
    stop();
    base::ProcessOptions again = options_;
    again.args.push_back("--port");
    again.args.push_back(std::to_string(port_));
    start(again);
  }
  FakeSyncService(const FakeSyncService&) = delete;
  FakeSyncService& operator=(const FakeSyncService&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces the faults (a JSON array; see the script's head for their forms).
  void set_faults(const std::string& faults_json) const {
    (void)http_request(port_, "POST", "/_faults", R"({"faults": )" + faults_json + "}");
  }
  [[nodiscard]] nlohmann::json report() const {
    return nlohmann::json::parse(http_request(port_, "GET", "/_report").body);
  }
  // The search tokens the service computes itself for `text` (base64, sorted word order).
  [[nodiscard]] nlohmann::json tokens(const std::string& text) const {
    return nlohmann::json::parse(
               http_request(port_, "POST", "/_tokens", nlohmann::json{{"text", text}}.dump()).body)["tokens"];
  }

 private:
  void start() { start(options_); }
  void start(const base::ProcessOptions& options) {
    auto child = base::spawn_process(options);
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    const std::string prefix = "listening on ";
    auto line = child_->read_line(base::ChildStream::kStdout, base::deadline_after(std::chrono::seconds(30)));
    if (!line || !*line || !(*line)->starts_with(prefix)) throw std::runtime_error("fake sync service did not start");
    port_ = static_cast<std::uint16_t>(std::stoi((*line)->substr(prefix.size())));
  }

  base::ProcessOptions options_;
  std::optional<base::Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace glimmerbox::test
