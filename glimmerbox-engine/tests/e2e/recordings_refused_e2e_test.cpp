// A recordings folder that refuses every snapshot is said in /health at once, in the user's words:
// with the engine started as a user starts it (the harness) recording a private X server, the
// data folder's "data" replaced by a link to a folder outside makes every snapshot fail; within
// seconds /health says "write_failed" with the sentence that names the link and what to do, and
// nothing is written where the link leads. The link replaced by a real folder again, frames are
// stored again and the sentence goes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "support/harness.h"

// A named namespace: the unity batch holds other files' helpers of the same names.
namespace glimmerbox::test::recordings_refused {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class RecordingsRefusedE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "xsetroot", "xdotool");
    auto xvfb = XvfbDisplay::start({.width = 640, .height = 480});
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    harness_.emplace(data_, std::vector<std::string>{"--disable-audio", "--enable-input-capture"},
                     std::vector<std::pair<std::string, std::optional<std::string>>>{{"DISPLAY", xvfb_->display()}});
  }

  Json health() {
    harness_->drain();
    const HttpReply reply = http_request(harness_->port(), "GET", "/health");
    return Json::parse(reply.body);
  }
  std::uint64_t frames_written() {
    const HttpReply metrics = http_request(harness_->port(), "GET", "/vision/metrics");
    return metrics.status == 200 ? Json::parse(metrics.body)["frames_db_written"].get<std::uint64_t>() : 0;
  }
  // Something for the capture to store: a new background and a click (a trigger of its own).
  void change_the_screen() {
    (void)xvfb_->run({"xsetroot", "-solid", round_++ % 2 ? "navy" : "khaki"});
    (void)xvfb_->run({"xdotool", "mousemove", round_ % 2 ? "300" : "304", "200", "click", "1"});
  }
  // Changes the screen every 500 ms until `done` holds or `limit` passes; the time it took.
  std::optional<std::chrono::milliseconds> until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < limit) {
      if (done()) return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      change_the_screen();
      std::this_thread::sleep_for(500ms);
    }
    return std::nullopt;
  }

  TempDir dir_{"gb-recordings-refused"};
  const fs::path data_ = dir_.path() / "data-folder";
  std::unique_ptr<XvfbDisplay> xvfb_;
  std::optional<EngineHarness> harness_;
  unsigned round_ = 0;
};

TEST_F(RecordingsRefusedE2e, ALinkedRecordingsFolderIsSaidAtOnceAndTheSentenceGoesWhenItIsAFolderAgain) {
  const fs::path recordings = data_ / "data";
  ASSERT_TRUE(until([&] { return frames_written() > 0; }, 60s)) << "nothing was recorded before the link";

  // The recordings folder moved to "another disk" and a link left in its place.
  const fs::path outside = dir_.path() / "other-disk";
  fs::create_directories(outside);
  fs::remove_all(recordings);
  fs::create_directory_symlink(outside, recordings);
  Json said;
  const auto failed_after = until(
      [&] {
        said = health();
        return said["frame_status"] == "write_failed";
      },
      30s);
  ASSERT_TRUE(failed_after) << said.dump(2);
  EXPECT_LT(*failed_after, 15s) << "said only after " << failed_after->count() << " ms";
  RecordProperty("said_after_ms", std::to_string(failed_after->count()));
  EXPECT_EQ(said["status"], "degraded");
  const std::string sentence = said["pipeline"].value("write_problem", "");
  for (const std::string& part : {"the recordings folder " + recordings.string() + " is a link to " + outside.string(),
                                  std::string("recordings are refused"), "move the whole data folder " + data_.string(),
                                  std::string("GLIMMERBOX_DATA_DIR"), std::string("\"Data directory\" in Settings")}) {
    EXPECT_NE(sentence.find(part), std::string::npos) << part << "\n" << said.dump(2);
  }
  EXPECT_NE(said["message"].get<std::string>().find(sentence), std::string::npos) << said.dump(2);
  EXPECT_EQ(said["verbose_instructions"], sentence + "\n");
  EXPECT_TRUE(fs::is_empty(outside)) << "a snapshot was written where the link leads";

  // A real folder again: frames are stored and the sentence goes.
  const std::uint64_t before = frames_written();
  fs::remove(recordings);
  fs::create_directories(recordings);
  ASSERT_TRUE(until(
      [&] {
        said = health();
        return frames_written() > before && said["frame_status"] == "ok";
      },
      60s))
      << said.dump(2);
  EXPECT_FALSE(said["pipeline"].contains("write_problem")) << said.dump(2);
  EXPECT_EQ(said["status"], "healthy") << said.dump(2);
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace glimmerbox::test::recordings_refused
