#pragma once
// Test-driven stand-ins for the other platform layers of this component: lock state, power
// state, the focused window and OCR. Each returns what the test set last and counts its calls.
// All are thread-safe.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/screen/ocr.h"
#include "glimmerbox/screen/power.h"
#include "glimmerbox/screen/screen_lock.h"
#include "glimmerbox/screen/window_source.h"

namespace glimmerbox::screen::testing {

class FakeLockStateSource final : public LockStateSource {
 public:
  // A value answers polls with it; an error makes polls fail with it.
  void set(base::Result<bool> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  [[nodiscard]] int polls() const { return polls_.load(); }

  base::Result<bool> is_locked() override {
    ++polls_;
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::string_view name() const override { return "fake"; }

 private:
  std::mutex mutex_;
  base::Result<bool> state_ = false;
  std::atomic<int> polls_{0};
};

class FakePowerStateReader final : public PowerStateReader {
 public:
  void set(PowerState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  PowerState read() override {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  std::mutex mutex_;
  PowerState state_;
};

class FakeWindowSource final : public WindowSource {
 public:
  void set_focused(base::Result<std::optional<FocusedWindow>> focused) {
    std::lock_guard lock(mutex_);
    focused_ = std::move(focused);
  }
  void set_monitor_rect(std::uint64_t window, WindowRect rect) {
    std::lock_guard lock(mutex_);
    rects_[window] = rect;
  }

  base::Result<std::optional<FocusedWindow>> focused_window() override {
    std::lock_guard lock(mutex_);
    return focused_;
  }
  std::optional<WindowRect> monitor_rect_for_window(std::uint64_t window) override {
    std::lock_guard lock(mutex_);
    auto it = rects_.find(window);
    if (it == rects_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  base::Result<std::optional<FocusedWindow>> focused_ = std::optional<FocusedWindow>();
  std::map<std::uint64_t, WindowRect> rects_;
};

class FakeOcrEngine final : public OcrEngine {
 public:
  void set_result(base::Result<OcrOutput> result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  [[nodiscard]] int calls() const { return calls_.load(); }

  base::Result<OcrOutput> recognise(const RgbaImage& image) override {
    ++calls_;
    if (image.empty()) return OcrOutput{"", "[]", std::nullopt};
    std::lock_guard lock(mutex_);
    return result_;
  }
  std::string_view engine_name() const override { return "Fake"; }

 private:
  std::mutex mutex_;
  base::Result<OcrOutput> result_ = OcrOutput{"", "[]", 1.0};
  std::atomic<int> calls_{0};
};

}  // namespace glimmerbox::screen::testing
