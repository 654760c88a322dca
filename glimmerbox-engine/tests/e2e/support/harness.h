#pragma once
// Starting the engine harness for end-to-end tests; requests to it go through the loopback
// client of the shared test support.
//
//   glimmerbox::test::EngineHarness harness(data_dir);          // free port, private folder
//   auto reply = glimmerbox::test::http_request(harness.port(), "GET", "/health");
//
// The harness runs as a child process on a free loopback port with the given data folder and
// is stopped (SIGTERM, then killed after a grace period) when the object is destroyed. Each
// request opens its own connection. One object per test; not shared between threads.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/process.h"
#include "glimmerbox/test/loopback_client.h"

namespace glimmerbox::test {

class EngineHarness {
 public:
  // Starts the harness and waits (up to `startup`) for its "listening on" line. Throws
  // std::runtime_error when it cannot start or never listens.
  // `env_changes` is applied to the harness's environment (a value of nullopt unsets the name).
  explicit EngineHarness(const std::filesystem::path& data_dir, std::vector<std::string> extra_args = {},
                         std::vector<std::pair<std::string, std::optional<std::string>>> env_changes = {},
                         std::chrono::seconds startup = std::chrono::seconds(60)) {
    base::ProcessOptions options;
    options.program = GLIMMERBOX_ENGINE_HARNESS;
    // Tests never install the real coding agent from the package registry.
    options.args = {"--data-dir", data_dir.string(), "--port", "0", "--no-agent-install"};
    for (std::string& arg : extra_args) options.args.push_back(std::move(arg));
    // The frame cache lives in the user's cache folder: a private one beside the data.
    const bool cache_set = std::any_of(env_changes.begin(), env_changes.end(),
                                       [](const auto& change) { return change.first == "XDG_CACHE_HOME"; });
    if (!cache_set) env_changes.emplace_back("XDG_CACHE_HOME", (data_dir / "xdg-cache").string());
    // Speech-to-text models come from the model hub: a closed loopback port, so that a test
    // engine never reaches out (the download fails and is retried in the background).
    const bool hub_set = std::any_of(env_changes.begin(), env_changes.end(),
                                     [](const auto& change) { return change.first == "HF_ENDPOINT"; });
    if (!hub_set) env_changes.emplace_back("HF_ENDPOINT", "http://127.0.0.1:9");
    options.env_changes = std::move(env_changes);
    options.stderr_mode = base::OutputMode::kDiscard;
    auto child = base::spawn_process(options);
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    // Log records share standard output; the ready line is the one with the prefix.
    const std::string prefix = "listening on 127.0.0.1:";
    const auto deadline = base::deadline_after(startup);
    while (port_ == 0) {
      auto line = child_->read_line(base::ChildStream::kStdout, deadline);
      if (!line || !*line) throw std::runtime_error("harness printed no listening line");
      if ((*line)->starts_with(prefix)) {
        port_ = static_cast<unsigned short>(std::stoi((*line)->substr(prefix.size())));
      } else {
        // Records of the start (the first scheduler pass may come before the listening line)
        // are kept for the first drain.
        started_log_ += **line + "\n";
      }
    }
  }

  ~EngineHarness() { stop(); }
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  unsigned short port() const { return port_; }
  base::Child& child() { return *child_; }

  // Reads what the harness printed since (its log records), so that it never waits on a full
  // pipe, and returns it; the first call also returns what it printed before it listened.
  std::string drain() {
    std::string out = std::exchange(started_log_, std::string());
    auto read = child_->read_some(base::ChildStream::kStdout, base::deadline_after(std::chrono::milliseconds(1)));
    if (read) out += *read;
    return out;
  }

  // SIGTERM, up to `grace` for the harness to end, then SIGKILL. True when it ended cleanly
  // (exit status 0) by itself.
  bool stop(std::chrono::seconds grace = std::chrono::seconds(20)) {
    if (!child_) return true;
    auto status = child_->terminate(grace);
    child_.reset();
    return status.has_value() && status->success();
  }

 private:
  std::optional<base::Child> child_;
  unsigned short port_ = 0;
  std::string started_log_;  // records printed before the listening line, until drained
};

}  // namespace glimmerbox::test
