#pragma once
// An AppEventSink that keeps every event for the test to wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "glimmerbox/core/agents/app_events.h"

namespace glimmerbox::core::agents::testing {

class RecordingSink : public AppEventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  base::Result<void> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload)});
    cv_.notify_all();
    return {};
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until some event satisfies `match`; false after `limit`.
  bool wait_for(const std::function<bool(const Event&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const Event& e : events_) {
        if (match(e)) return true;
      }
      return false;
    });
  }

  std::vector<std::string> payloads(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Event& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace glimmerbox::core::agents::testing
