// Remote sync of a seeded data folder (generate_db --seeded-day: JPEG snapshots and an H.265
// chunk of real media, the database) to Debian's OpenSSH server on loopback while the running
// engine keeps writing rows: the media copy is what diff -r finds equal, and the database copy
// passes the sqlite3 shell's integrity check.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "glimmerbox/base/process.h"
#include "glimmerbox/connect/remote_sync.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/sqlite3_shell.h"
#include "glimmerbox/test/temp_dir.h"
#include "sshd_fixture.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;

TEST(RemoteSyncE2e, CopiesTheSeededFolderWhileTheEngineWrites) {
  GLIMMERBOX_REQUIRE_TOOL("/usr/sbin/sshd", "ssh-keygen", "ssh-keyscan", "sqlite3", "diff", "ffmpeg", "convert");
  glimmerbox::test::TempDir dir("gb-remote-sync-e2e");
  const fs::path data = dir.path() / "data";
  glimmerbox::base::ProcessOptions seed;
  seed.program = GLIMMERBOX_GENERATE_DB;
  seed.args = {"--out", data.string(), "--seeded-day", "40", "--snapshots", "20"};
  auto seeded = glimmerbox::base::run_process(seed, 180s);
  ASSERT_TRUE(seeded && seeded->status.success()) << (seeded ? seeded->err : seeded.error().message);
  glimmerbox::test::SshServer server(dir.path() / "ssh");
  ASSERT_TRUE(server.ok()) << server.error();

  EngineHarness harness(data, {"--disable-vision", "--disable-audio"});
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    const std::string body =
        R"({"device_name":"headset","content":{"content_type":"transcription","data":{"transcription":"words while the copy runs","transcription_engine":"whisper"}}})";
    while (!stop) {
      if (http_request(harness.port(), "POST", "/add", body, {{"Content-Type", "application/json"}}).status == 200) ++written;
      harness.drain();  // the engine logs every request; its output must not fill the pipe
    }
  });

  glimmerbox::connect::SyncConfig config;
  config.host = "127.0.0.1";
  config.port = server.port();
  config.user = server.user();
  config.key_path = "~/.ssh/id_ed25519";
  config.remote_path = (dir.path() / "target").string();
  glimmerbox::connect::RemoteSyncOptions options;
  options.home = server.home();
  for (int i = 0; i < 3000 && written < 20; ++i) std::this_thread::sleep_for(10ms);  // the engine is writing
  const int before = written;
  auto result = glimmerbox::connect::run_remote_sync(config, data, options);
  const int during = written - before;
  stop = true;
  writer.join();
  harness.drain();
  ASSERT_GE(before, 20) << "the engine took no rows";
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_GT(during, 0) << "rows were written while the copy ran";

  glimmerbox::base::ProcessOptions diff;
  diff.program = "diff";
  diff.args = {"-r", (data / "data").string(), (dir.path() / "target" / "data").string()};
  auto same = glimmerbox::base::run_process(diff, 60s);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->status.success()) << same->out;
  const auto check = glimmerbox::test::run_sqlite3_script(
      dir.path() / "target" / "db.sqlite",
      ".load " + std::string(GLIMMERBOX_SQLITE_EXT_PATH) + "\nPRAGMA integrity_check;\nSELECT count(*) > 0 FROM frames;\n");
  EXPECT_EQ(check.out, "ok\n1\n") << check.err;
}

}  // namespace
