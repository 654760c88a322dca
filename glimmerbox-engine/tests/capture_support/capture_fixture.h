#pragma once
// A capture pipeline on fakes: a migrated database, a fake screen with one 64x32 monitor, a fake
// accessibility service showing an editor window with a rich tree (with a gate that can hold
// tree reads), and a fake OCR engine.
// Resets the process-wide screen-locked flag around each test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "fake_accessibility_platform.h"
#include "glimmerbox/engine/capture/capture_decision.h"
#include "glimmerbox/screen/fake_platform.h"
#include "glimmerbox/screen/fake_screen_source.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::engine::capture::capture_test {

// The fake accessibility service with a gate in front of tree reads: while closed, a walk blocks
// in read_element_tree, so a test can hold a capture in the middle of its walk.
class GatedAccessibilityPlatform : public a11y::testing::FakeAccessibilityPlatform {
 public:
  void close_gate() {
    std::lock_guard lock(gate_mutex_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = true;
    }
    gate_cv_.notify_all();
  }
  // Reads that are waiting at the gate now.
  int waiting() const {
    std::lock_guard lock(gate_mutex_);
    return waiting_;
  }
  std::optional<a11y::UiaNode> read_element_tree(const a11y::WindowRef& window, std::size_t max_nodes) override {
    {
      std::unique_lock lock(gate_mutex_);
      ++waiting_;
      gate_cv_.wait(lock, [&] { return open_; });
      --waiting_;
    }
    return FakeAccessibilityPlatform::read_element_tree(window, max_nodes);
  }

 private:
  mutable std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool open_ = true;
  int waiting_ = 0;
};

class CaptureFixture : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    screen::screen_locked().store(false);
    screen_ = std::make_shared<screen::testing::FakeScreenSource>();
    screen_->set_monitors({screen::testing::fake_monitor(1, "Main", 64, 32, 0, 0, true)});
    a11y_ = std::make_shared<GatedAccessibilityPlatform>();
    ocr_ = std::make_shared<screen::testing::FakeOcrEngine>();
    show_window(10, "Editor", "Quarterly notes", std::string(150, 'q'));
  }
  void TearDown() override {
    screen::screen_locked().store(false);
    MigratedDatabaseTest::TearDown();
  }

  // Puts a window in front whose tree holds one text element with `text`.
  void show_window(std::uint64_t window, const std::string& app, const std::string& title, const std::string& text) {
    const std::int32_t pid = static_cast<std::int32_t>(window) + 100;
    a11y_->set_foreground(a11y::WindowRef{window, pid, title});
    a11y_->set_app_name(pid, app);
    a11y_->set_tree(window, a11y::testing::make_node("Window", title, std::nullopt,
                                                     {a11y::testing::make_node("Text", text)}));
  }

  // Waits until `done` holds or 5 s pass (the loops under test run on their own tasks).
  template <class F>
  static bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  CapturePlatform platform() const { return CapturePlatform{screen_, a11y_, ocr_}; }

  MonitorCaptureContext context() {
    MonitorCaptureContext c;
    c.monitor = screen::MonitorHandle{1, std::make_shared<screen::MonitorData>(screen::MonitorData{"Main", 64, 32, 0, 0, true})};
    c.device_name = "monitor_1";
    c.db = db_;
    c.snapshot_writer = std::make_shared<screen::SnapshotWriter>(dir_ / "data");
    c.platform = platform();
    return c;
  }

  std::shared_ptr<screen::testing::FakeScreenSource> screen_;
  std::shared_ptr<GatedAccessibilityPlatform> a11y_;
  std::shared_ptr<screen::testing::FakeOcrEngine> ocr_;
};

}  // namespace glimmerbox::engine::capture::capture_test
