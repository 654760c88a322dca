#pragma once
// A deterministic input source for tests: the test queues raw input, sets the clipboard and the
// window in front; next_input() hands the queue out in order.
//
// Thread-safe: the test thread feeds it while the listener thread reads it.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "glimmerbox/a11y/input_platform.h"

namespace glimmerbox::a11y::testing {

class FakeInputPlatform : public InputPlatform {
 public:
  void push(RawInput input);
  void set_clipboard(std::optional<std::string> text);
  void set_foreground(std::optional<WindowRef> window);
  void set_app_name(std::int32_t pid, std::string name);
  void set_start_error(std::optional<std::string> message);
  // Whether every queued input has been taken by the listener.
  bool drained() const;

  base::Result<void> start() override;
  std::optional<RawInput> next_input(std::chrono::milliseconds timeout) override;
  std::optional<std::string> clipboard_text() override;
  std::optional<WindowRef> foreground_window() override;
  std::optional<std::string> app_name_for_pid(std::int32_t pid) override;
  void interrupt() override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<RawInput> queue_;
  std::optional<std::string> clipboard_;
  std::optional<WindowRef> foreground_;
  std::map<std::int32_t, std::string> app_names_;
  std::optional<std::string> start_error_;
  bool interrupted_ = false;
};

}  // namespace glimmerbox::a11y::testing
