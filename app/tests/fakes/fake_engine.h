#pragma once
// A fake recording engine for the engine host and the start-up: a loopback server whose /health
// answer the test sets, and a record of every start and stop ("start <n>", "stop <n>").
// Thread-safe.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/app/engine_host.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/loopback_http_server.h"

namespace glimmerbox::app::fakes {

class FakeEngineWorld {
 public:
  FakeEngineWorld()
      : server_([this](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& connection) {
          // Left unanswered, the connection closes: to a probe, nothing serves the port.
          if (silent_until_started_.load() && running_.load() == 0) return;
          connection.respond(health_status_.load(), R"({"status":"healthy"})");
        }) {}

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }
  // Engines started and not stopped yet.
  int running() const { return running_.load(); }
  void set_health_status(int status) { health_status_.store(status); }

  // "start <n>" and "stop <n>" in the order they happened.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  EngineStarter starter() {
    return [this](EngineStartRequest request) -> base::Task<std::expected<std::unique_ptr<RunningEngine>, std::string>> {
      {
        std::lock_guard lock(restart_mutex_);
        restart_ = std::move(request.restart);
      }
      const int n = ++starts_;
      record("start " + std::to_string(n));
      if (start_error_) co_return std::unexpected(*start_error_);
      if (heal_on_start_) set_health_status(200);
      auto pause = base::sleep_for(start_delay_);
      co_await std::move(pause);
      co_return std::unique_ptr<RunningEngine>(std::make_unique<Engine>(*this, n));
    };
  }

  // What the last engine started was given to ask for its restart with (a vault unlock).
  void ask_for_restart() {
    std::function<void()> restart;
    {
      std::lock_guard lock(restart_mutex_);
      restart = restart_;
    }
    if (restart) restart();
  }

  std::optional<std::string> start_error_;
  std::chrono::milliseconds start_delay_{0};
  bool heal_on_start_ = false;  // a new engine answers again
  std::atomic<int> starts_{0};
  // Answer /health only while one of this world's engines runs (as a real port would), so the
  // start-up's look for an engine already running finds none.
  std::atomic<bool> silent_until_started_{false};

 private:
  std::mutex restart_mutex_;
  std::function<void()> restart_;  // guarded by restart_mutex_

  class Engine final : public RunningEngine {
   public:
    Engine(FakeEngineWorld& world, int n) : world_(world), n_(n) { ++world_.running_; }
    ~Engine() override {
      if (!stopped_) --world_.running_;
    }
    std::uint16_t port() const override { return world_.port(); }
    base::Task<void> stop() override {
      world_.record("stop " + std::to_string(n_));
      if (!std::exchange(stopped_, true)) --world_.running_;
      co_return;
    }

   private:
    FakeEngineWorld& world_;
    int n_;
    bool stopped_ = false;
  };

  std::atomic<int> health_status_{200};
  std::atomic<int> running_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  test::LoopbackHttpServer server_;
};

}  // namespace glimmerbox::app::fakes
