// A stop of the engine harness while frame pictures are being cut from a slow chunk: SIGTERM
// ends the harness within a second with status 0, the cuts' ffmpeg children end with it, what
// /add acknowledged is kept, and TMPDIR holds no folder of cut pictures afterwards. The start
// removes the folders an ended run left there, never one a running process holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/process.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "../support/engine_db.h"
#include "support/harness.h"

// Named, not anonymous: the test sources are compiled in unity batches.
namespace frame_cuts_stop_e2e {

namespace fs = std::filesystem;
namespace base = glimmerbox::base;
using namespace std::chrono_literals;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;
using nlohmann::json;

constexpr int kChunkFrames = 900;

std::vector<std::string> folders_of_cuts(const fs::path& tmp) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("glimmerbox_frames-")) found.push_back(name);
  }
  return found;
}

// Processes whose command line names `needle` (the test's own chunk: only cuts of it do).
int processes_naming(const std::string& needle) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

class FrameCutsStopE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe");
    fs::create_directories(dir_.path() / "data");
    // One key frame for the whole chunk: every frame deep in it decodes hundreds before it.
    chunk_ = dir_.path() / "data" / "slow_chunk.mp4";
    base::ProcessOptions encode;
    encode.program = "ffmpeg";
    encode.args = {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-frames:v",
                   std::to_string(kChunkFrames), "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                   fmt::format("log-level=error:keyint={0}:min-keyint={0}:scenecut=0:bframes=0", kChunkFrames),
                   "-pix_fmt", "yuv420p", "-tag:v", "hvc1", chunk_.string()};
    auto encoded = base::run_process(encode, 300s);
    ASSERT_TRUE(encoded && encoded->status.success()) << (encoded ? encoded->err : encoded.error().message);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    return {{"TMPDIR", tmp_.path().string()}};
  }

  glimmerbox::test::TempDir dir_{"gb-frame-cuts-stop-e2e"};
  glimmerbox::test::TempDir tmp_{"gb-frame-cuts-stop-tmp"};
  fs::path chunk_;
};

TEST_F(FrameCutsStopE2e, SigtermDuringCutsEndsWithinASecondAndLeavesNothing) {
  const std::vector<std::string> args = {"--disable-vision", "--disable-audio"};
  { EngineHarness first(dir_.path(), args, env()); }  // makes the database
  std::string rows = fmt::format("INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES (1, '{}', 'monitor_1', 30);",
                                 chunk_.string());
  const base::Timestamp start = std::chrono::floor<std::chrono::seconds>(base::now_utc()) - 2h;
  for (int k = 0; k < kChunkFrames; ++k) {
    rows += fmt::format(
        "INSERT INTO frames (video_chunk_id, offset_index, timestamp, device_name) VALUES (1, {}, '{}', 'monitor_1');",
        k, base::format_rfc3339(start + std::chrono::seconds(k)));
  }
  glimmerbox::test::exec_on_engine_db(dir_.path(), rows);

  // An earlier run's leftovers, and a folder that a running process holds (its lock taken).
  const fs::path left = tmp_.path() / "glimmerbox_frames-LEFTxx";
  fs::create_directories(left);
  std::ofstream(left / "frame_3_x.jpg") << "old";
  const fs::path held = tmp_.path() / "glimmerbox_frames-HELDxx";
  fs::create_directories(held);
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_SH), 0);

  // Folders still being made: one of another engine this moment, and one of a process that
  // ended while making it, a while ago.
  const fs::path making = tmp_.path() / ".glimmerbox_frames_new-MAKExx";
  const fs::path stale = tmp_.path() / ".glimmerbox_frames_new-OLDxxx";
  fs::create_directories(making);
  fs::create_directories(stale);
  fs::last_write_time(stale, fs::file_time_type::clock::now() - 5min);

  EngineHarness harness(dir_.path(), args, env());
  EXPECT_FALSE(fs::exists(left)) << "the start removes what an ended run left";
  EXPECT_TRUE(fs::exists(held)) << "a live process's folder stays";
  EXPECT_TRUE(fs::exists(making)) << "a folder another engine is making stays";
  EXPECT_FALSE(fs::exists(stale)) << "a folder whose maker ended long ago goes";

  // What /add acknowledges before the stop is kept.
  const fs::path shot = dir_.path() / "data" / "shot.jpg";
  {
    base::ProcessOptions still;
    still.program = "ffmpeg";
    still.args = {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", shot.string()};
    auto made = base::run_process(still, 60s);
    ASSERT_TRUE(made && made->status.success());
  }
  const json add = {{"device_name", "kept"},
                    {"content", {{"content_type", "frames"}, {"data", {{{"file_path", shot.string()}}}}}}};

  // Frames deep in the chunk, from several clients at once: each waits on a cut.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  // Joined however the test ends: the stop below ends their requests.
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_all{clients};
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < 3; ++n) {
        try {
          (void)http_request(harness.port(), "GET", "/frames/" + std::to_string(kChunkFrames - 1 - c * 140 - n * 7));
          ++answered;
        } catch (const std::exception&) {
          return;  // the engine stopped under the request
        }
      }
    });
  }
  ASSERT_TRUE(glimmerbox::test::wait_until([&] { return processes_naming(chunk_.string()) >= 2; }, 30s))
      << "no cut started";
  // The cuts' folder is made once a chunk's frames were counted (ffprobe names the chunk too).
  ASSERT_TRUE(glimmerbox::test::wait_until([&] { return folders_of_cuts(tmp_.path()).size() == 2u; }, 30s))
      << "the engine's folder of cuts beside the held one";
  const auto acknowledged =
      http_request(harness.port(), "POST", "/add", add.dump(), {{"content-type", "application/json"}});
  ASSERT_EQ(acknowledged.status, 200u) << acknowledged.body;
  ASSERT_GE(processes_naming(chunk_.string()), 1) << "the cuts ended before the stop: nothing was measured";

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(harness.child().pid(), SIGTERM), 0);
  auto status = harness.child().wait(base::deadline_after(20s));
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(processes_naming(chunk_.string()), 0) << "a cut outlived the engine";
  EXPECT_EQ(folders_of_cuts(tmp_.path()), std::vector<std::string>{held.filename().string()});
  EXPECT_EQ(glimmerbox::test::text_on_engine_db(
                dir_.path(), "SELECT COUNT(*) FROM frames f JOIN video_chunks v ON v.id = f.video_chunk_id "
                             "WHERE v.device_name = 'kept'"),
            "1");
  ::close(held_fd);
}

}  // namespace frame_cuts_stop_e2e
