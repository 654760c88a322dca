// Foreground and background frame cuts through run_frame_cut with real child processes: a
// background cut is stopped while a foreground one runs and continued once none does; a
// promoted one runs beside foreground cuts and holds the other background cuts in turn; a stop
// kills a held cut too. The children are small shell loops that end when the test says so, and
// their scheduling state is read from /proc.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/media/frame_cuts.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"

namespace glimmerbox::engine::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using CutOutcome = std::optional<base::Result<base::ProcessOutput>>;

base::Task<void> run_loop(std::vector<std::string> args, std::shared_ptr<BackgroundCut> background,
                          std::shared_ptr<CutOutcome> into) {
  auto running = run_frame_cut("sh", std::move(args), std::move(background));
  *into = co_await std::move(running);
}

// One child of this process running the loop named `name`, which ends once the file `name`
// exists in `dir`; its outcome once it ended.
class LoopCut {
 public:
  LoopCut(base::Runtime& runtime, const fs::path& dir, std::string name, std::shared_ptr<BackgroundCut> background)
      : end_file_(dir / name), name_(std::move(name)) {
    const std::string script = "while [ ! -e '" + end_file_.string() + "' ]; do sleep 0.02; done";
    task_ = runtime.spawn(run_loop({"-c", script, name_}, std::move(background), outcome_), name_);
  }
  ~LoopCut() { end(); }

  void end() {
    std::ofstream(end_file_).put('x');
    (void)task_.join_blocking(base::deadline_after(10s));
  }

  // The child's state letter in /proc ('T' while stopped); none before it started or once it
  // has ended.
  std::optional<char> state() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
      const std::string line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (line.find(end_file_.string()) == std::string::npos || line.find(name_) == std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos || close + 2 >= text.size()) continue;
      // The shell's own process: its parent is this test.
      std::istringstream fields(text.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      fields >> state >> parent;
      if (parent == ::getpid()) return state;
    }
    return std::nullopt;
  }
  bool held() const { return state() == 'T'; }
  bool running() const {
    const auto now = state();
    return now && *now != 'T' && *now != 'Z';
  }
  const CutOutcome& outcome() const { return *outcome_; }

 private:
  fs::path end_file_;
  std::string name_;
  std::shared_ptr<CutOutcome> outcome_ = std::make_shared<CutOutcome>();
  base::TaskHandle task_;
};

class FrameCutsTest : public ::testing::Test {
 protected:
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 8}};
  test::TempDir dir_{"gb-frame-cuts"};
};

TEST_F(FrameCutsTest, BackgroundCutsWaitForForegroundOnesUnlessSomeoneWaitsForThem) {
  auto first = std::make_shared<BackgroundCut>();
  LoopCut background(runtime_, dir_.path(), "background-a", first);
  ASSERT_TRUE(test::wait_until([&] { return background.running(); }, 10s)) << "a background cut alone runs";

  {
    LoopCut foreground(runtime_, dir_.path(), "foreground-a", nullptr);
    ASSERT_TRUE(test::wait_until([&] { return foreground.running(); }, 10s));
    EXPECT_TRUE(test::wait_until([&] { return background.held(); }, 10s)) << "held beside a foreground cut";
    foreground.end();
    ASSERT_TRUE(foreground.outcome() && *foreground.outcome()) << "the foreground cut ended by itself";
  }
  EXPECT_TRUE(test::wait_until([&] { return background.running(); }, 10s)) << "going on once no foreground cut runs";

  LoopCut foreground(runtime_, dir_.path(), "foreground-b", nullptr);
  ASSERT_TRUE(test::wait_until([&] { return background.held(); }, 10s));
  // A request comes to wait for it: it runs beside the foreground cut, and a background cut
  // started now is held for it as for any foreground cut.
  first->promote();
  EXPECT_TRUE(first->promoted());
  EXPECT_TRUE(test::wait_until([&] { return background.running(); }, 10s)) << "let go once promoted";
  LoopCut later(runtime_, dir_.path(), "background-b", std::make_shared<BackgroundCut>());
  ASSERT_TRUE(test::wait_until([&] { return later.state().has_value(); }, 10s));
  foreground.end();
  EXPECT_TRUE(test::wait_until([&] { return later.held(); }, 10s)) << "held while the promoted cut runs";
  EXPECT_TRUE(background.running()) << "a promoted cut is never held again";
  background.end();
  EXPECT_TRUE(test::wait_until([&] { return later.running(); }, 10s)) << "going on once the promoted cut ended";
  later.end();
  for (const LoopCut* cut : {&background, &later}) {
    ASSERT_TRUE(cut->outcome().has_value());
    ASSERT_TRUE(*cut->outcome()) << cut->outcome()->error().message;
    EXPECT_TRUE((*cut->outcome())->status.success());
  }
}

TEST_F(FrameCutsTest, AStopKillsAHeldCutAndABackgroundCutPromotedBeforeItStartsRunsAsAForegroundOne) {
  const std::uint64_t session = open_frame_cuts();
  auto early = std::make_shared<BackgroundCut>();
  early->promote();
  LoopCut foreground(runtime_, dir_.path(), "foreground-c", early);
  LoopCut background(runtime_, dir_.path(), "background-c", std::make_shared<BackgroundCut>());
  ASSERT_TRUE(test::wait_until([&] { return background.held(); }, 10s)) << "held beside the promoted cut";
  EXPECT_TRUE(foreground.running());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(close_frame_cuts(session, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  background.end();
  foreground.end();
  for (const LoopCut* cut : {&background, &foreground}) {
    ASSERT_TRUE(cut->outcome().has_value());
    ASSERT_FALSE(*cut->outcome());
    EXPECT_EQ(cut->outcome()->error().message, kCutsStoppedText);
  }
  (void)open_frame_cuts();
}

}  // namespace
}  // namespace glimmerbox::engine::media
