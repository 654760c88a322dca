// The engine harness on a private X server: moving the focus to a window of a meeting program
// opens a meeting, moving it away closes it once the grace period is over. The times the
// stock sqlite3 shell reads from db.sqlite must lie within one persister pass of the switches.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "glimmerbox/base/process.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/sqlite3_shell.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "support/harness.h"

// Built only where GTK was found at configure time.
#ifndef GLIMMERBOX_A11Y_TEST_WINDOW
#define GLIMMERBOX_A11Y_TEST_WINDOW ""
#endif

namespace {

using namespace std::chrono_literals;
namespace base = glimmerbox::base;
namespace test = glimmerbox::test;

constexpr auto kPass = 5s;          // the persister's pass
// The detector's grace period after leaving a meeting program, set short for the test (the
// product's is 60 s, checked by the detector's own tests); longer than a persister pass and the
// slack, so a meeting ended without it would be caught.
constexpr auto kGrace = 12s;
constexpr auto kSlack = 2s;         // event delivery and a busy machine

class EngineMeetingsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "xdotool", "sqlite3");
    GLIMMERBOX_REQUIRE_PRESENT(std::string_view(GLIMMERBOX_A11Y_TEST_WINDOW) != "", "the GTK test window (GTK 3)");
    auto xvfb = test::XvfbDisplay::start();
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
  }

  // A test window whose program file is called `program` (the name the engine knows it by).
  std::string open_window(const std::string& program, const std::string& title) {
    const std::filesystem::path copy = dir_.path() / program;
    std::filesystem::copy_file(GLIMMERBOX_A11Y_TEST_WINDOW, copy);
    auto child = xvfb_->spawn({copy.string(), title});
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (!child) return {};
    windows_.push_back(std::move(*child));
    const std::string found = xdotool({"search", "--sync", "--name", title});
    return found.substr(0, found.find('\n'));
  }

  std::string xdotool(std::vector<std::string> args) {
    base::ProcessOptions options;
    options.program = "xdotool";
    options.args = std::move(args);
    options.env_changes = {{"DISPLAY", xvfb_->display()}};
    auto out = base::run_process(options, 30s);
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message);
    return out ? out->out : std::string();
  }

  // Focuses the window and returns the moment the focus had moved.
  base::Timestamp focus(const std::string& window) {
    xdotool({"windowfocus", "--sync", window});
    return base::now_utc();
  }

  std::string query(const std::string& sql) {
    auto out = test::run_sqlite3_script(dir_.path() / "data" / "db.sqlite", sql + ";\n");
    std::string text = out.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  static base::Timestamp parse(const std::string& text) {
    auto parsed = base::parse_rfc3339(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : base::Timestamp{};
  }

  test::TempDir dir_{"gb-engine-meetings"};
  std::unique_ptr<test::XvfbDisplay> xvfb_;
  std::vector<base::Child> windows_;
};

TEST_F(EngineMeetingsE2e, FocusOnAMeetingProgramOpensAndLeavingItClosesAMeeting) {
  const std::string notes = open_window("notes-editor", "Quarterly notes");
  const std::string zoom = open_window("zoom", "Zoom Meeting");
  ASSERT_FALSE(notes.empty());
  ASSERT_FALSE(zoom.empty());
  focus(notes);

  test::EngineHarness harness(dir_.path() / "data",
                              {"--disable-vision", "--disable-audio", "--meeting-grace-period",
                               std::to_string(kGrace.count())},
                              {{"DISPLAY", xvfb_->display()}});
  std::this_thread::sleep_for(2s);  // the watcher's capture is running

  const base::Timestamp entered = focus(zoom);
  // Open within one pass: poll the shell until the row appears.
  std::string start;
  for (auto waited = 0s; waited < kPass + kSlack + 3s && start.empty(); waited += 1s) {
    std::this_thread::sleep_for(1s);
    harness.drain();
    start = query("SELECT meeting_start FROM meetings WHERE meeting_end IS NULL");
  }
  ASSERT_FALSE(start.empty()) << "no meeting opened";
  // Named by its window's class, which GTK makes of the program's name.
  EXPECT_EQ(query("SELECT meeting_app || '|' || detection_source FROM meetings"), "Zoom|app");
  EXPECT_GE(parse(start), entered - 1s);
  EXPECT_LE(parse(start), entered + kPass + kSlack);

  std::this_thread::sleep_for(3s);
  const base::Timestamp left = focus(notes);
  std::string end;
  for (auto waited = 0s; waited < kGrace + kPass + kSlack + 5s && end.empty(); waited += 1s) {
    std::this_thread::sleep_for(1s);
    harness.drain();
    end = query("SELECT meeting_end FROM meetings WHERE meeting_end IS NOT NULL");
  }
  ASSERT_FALSE(end.empty()) << "the meeting never closed";
  EXPECT_GE(parse(end), left + kGrace);
  EXPECT_LE(parse(end), left + kGrace + kPass + kSlack);
  EXPECT_EQ(query("SELECT COUNT(*) FROM meetings"), "1");
  EXPECT_TRUE(harness.stop());
}

}  // namespace
