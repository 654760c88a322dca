// A client of /ws/events that floods the engine with event names clients may not publish: the
// engine started as a user starts it (the harness) drops them all, and its log grows by a few
// short warnings, not by the names it was sent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/test/temp_dir.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::LoopbackWebSocket;
using Json = nlohmann::json;

// Collects what the harness prints, on a thread of its own, so that the engine never waits on
// a full pipe however much it logs.
class OutputCollector {
 public:
  explicit OutputCollector(EngineHarness& harness)
      : thread_([this, &harness] {
          while (!stop_) {
            auto some = harness.child().read_some(glimmerbox::base::ChildStream::kStdout,
                                                  glimmerbox::base::deadline_after(100ms));
            if (some && some->empty()) return;  // the harness ended
            if (some) {
              std::lock_guard lock(mutex_);
              out_ += *some;
            }
          }
        }) {}
  ~OutputCollector() { finish(); }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::exchange(out_, {});
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string out_;
  std::thread thread_;
};

TEST(EventsFloodE2e, RefusedNamesAreLoggedShortAndRarely) {
  glimmerbox::test::TempDir dir("gb-events-flood");
  EngineHarness harness(dir.path(), {"--disable-vision", "--disable-audio"});
  OutputCollector output(harness);
  std::this_thread::sleep_for(500ms);
  (void)output.take();  // the start's own records

  LoopbackWebSocket ws(harness.port(), "/ws/events");
  ASSERT_TRUE(ws.is_open()) << ws.error();
  constexpr int kMessages = 300;
  const std::string name = "x" + std::string(60 * 1024, 'n') + "-tail";
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(ws.write(Json{{"name", name}, {"data", i}}.dump())) << i;
  }
  // An event clients may publish comes back over the bus once every message before it was read.
  ASSERT_TRUE(ws.write(R"({"name":"calendar_events","data":[]})"));
  bool echoed = false;
  for (int i = 0; i < 200 && !echoed; ++i) {
    auto message = ws.read();
    ASSERT_TRUE(message) << message.error().message;
    const Json event = Json::parse(*message, nullptr, false);
    echoed = event.is_object() && event.value("name", "") == "calendar_events";
  }
  ASSERT_TRUE(echoed);
  std::this_thread::sleep_for(1000ms);
  output.finish();
  const std::string log = output.take();

  // 300 names of 60 KiB were sent (18 MB): the log holds one cut warning.
  EXPECT_LT(log.size(), std::size_t{64} << 10);
  EXPECT_NE(log.find("dropping client event with a name clients may not publish: \"xnnn"), std::string::npos) << log;
  EXPECT_NE(log.find("(61446 bytes)"), std::string::npos) << log;
  EXPECT_EQ(log.find("-tail"), std::string::npos);
}

}  // namespace
