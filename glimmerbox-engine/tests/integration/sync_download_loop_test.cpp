// The download loop's first pass against the loopback stand-in for the sync service: another
// device's chunk imported, the window's start recorded, and a pipe-sync cycle when store.bin
// switches it on.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/engine/sync/pipe_sync.h"
#include "glimmerbox/engine/sync/sync_loops.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/require_tool.h"
#include "sync/fake_sync_service.h"

namespace glimmerbox::engine::sync {
namespace {

class SyncDownloadLoopTest : public test::MigratedDatabaseTest {};

std::shared_ptr<core::sync::SyncManager> unlocked(base::Runtime& runtime, const test::FakeSyncService& fake,
                                                  const std::string& device) {
  auto config = core::sync::SyncClientConfig::make("token", device, "host", "linux");
  config.api_base_url = fake.url();
  auto manager = *core::sync::SyncManager::create(config);
  EXPECT_TRUE(runtime.block_on(manager->initialize("pw")));
  return manager;
}

TEST_F(SyncDownloadLoopTest, APassImportsRecordsTheWindowAndSyncsPipes) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("pw");
  auto other = unlocked(runtime_, fake, "other");
  SyncChunk chunk;
  chunk.machine_id = "other";
  chunk.time_start = chunk.time_end = base::format_rfc3339(base::now_utc() - std::chrono::minutes(5));
  chunk.transcriptions.push_back({"t-1", chunk.time_start, "hello from the other device", "mic", true, std::nullopt});
  ASSERT_TRUE(runtime_.block_on(other->upload_blob(chunk.to_json(), core::sync::BlobType::kTranscripts, chunk.time_start,
                                                   chunk.time_end, std::nullopt)));

  const std::filesystem::path data = dir_ / "data";
  std::filesystem::create_directories(data / "pipes" / "local-pipe");
  std::ofstream(data / "pipes" / "local-pipe" / "pipe.md") << "---\nschedule: manual\n---\n\nHi.\n";
  std::ofstream(data / "store.bin") << R"({"settings": {"pipeSyncEnabled": true}})";

  DownloadLoopParams params;
  params.machine_id = "this";
  params.data_dir = data;
  params.settings_dir = data;  // the application's folder, which holds the pipe-sync switch
  params.last_download_at = std::make_shared<StatusCell<std::optional<std::string>>>();
  params.manager = unlocked(runtime_, fake, "this");
  params.provider = std::make_shared<EngineSyncProvider>("this", db_);
  params.initial_delay = std::chrono::seconds(0);
  const auto started = base::now_utc();
  auto loop = runtime_.spawn(run_sync_download_loop(params));

  bool pushed = false;
  for (int i = 0; i < 100 && !pushed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto report = fake.report();
    for (const auto& blob : report["blobs"]) pushed = pushed || blob["blob_type"] == "pipe_config";
  }
  loop.cancel();
  ASSERT_TRUE(loop.join_blocking(base::deadline_after(std::chrono::seconds(10))));
  EXPECT_TRUE(pushed);  // the pipe-sync cycle ran after the pass
  EXPECT_EQ(scalar("SELECT transcription FROM audio_transcriptions WHERE sync_id = 't-1'"), "hello from the other device");
  const auto window = params.last_download_at->get();
  ASSERT_TRUE(window);
  auto recorded = base::parse_rfc3339(*window);
  ASSERT_TRUE(recorded);
  EXPECT_GE(*recorded, started - std::chrono::seconds(1));

  // Deleted here, the record stays deleted: a pass over the same window (as after a restart)
  // finds it in the cloud again and skips it.
  ASSERT_TRUE(runtime_.block_on(db::delete_time_range(*db_, base::now_utc() - std::chrono::hours(1), base::now_utc())));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions"), "0");
  params.last_download_at->set(std::nullopt);
  auto again = runtime_.spawn(run_sync_download_loop(params));
  for (int i = 0; i < 100 && !params.last_download_at->get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  again.cancel();
  ASSERT_TRUE(again.join_blocking(base::deadline_after(std::chrono::seconds(10))));
  ASSERT_TRUE(params.last_download_at->get()) << "the second pass never ended";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions"), "0") << "the deleted record came back";
}

// The service lists at most 100 blobs a request, the newest of the window. A busy window
// (here 230 chunks of another device, four of them sharing the page boundary's time) is paged
// through to its oldest blob instead of leaving the rest for ever; pipe manifests and the cloud
// archive's media are not fetched by it.
TEST_F(SyncDownloadLoopTest, ABusyWindowIsPagedThroughToItsOldestBlob) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("pw");
  auto other = unlocked(runtime_, fake, "other");
  const base::Timestamp base_time = base::now_utc() - std::chrono::hours(3);
  for (int i = 0; i < 230; ++i) {
    SyncChunk chunk;
    chunk.machine_id = "other";
    // Blobs 126 to 129 share one second, so a page boundary falls among equal times.
    const int second = i >= 126 && i <= 129 ? 126 : i;
    chunk.time_start = chunk.time_end = base::format_rfc3339(base_time + std::chrono::seconds(second));
    chunk.transcriptions.push_back({"t-" + std::to_string(i), chunk.time_start, "words " + std::to_string(i), "mic",
                                    true, std::nullopt});
    ASSERT_TRUE(runtime_.block_on(other->upload_blob(chunk.to_json(), core::sync::BlobType::kTranscripts,
                                                     chunk.time_start, chunk.time_end, std::nullopt)));
  }
  const std::string at = base::format_rfc3339(base_time);
  ASSERT_TRUE(runtime_.block_on(other->upload_blob("{}", core::sync::BlobType::kPipeConfig, at, at, std::nullopt)));
  ASSERT_TRUE(runtime_.block_on(other->upload_blob("video", core::sync::BlobType::kFrames, at, at, std::nullopt)));

  auto mine = unlocked(runtime_, fake, "this");
  auto got = runtime_.block_on(download_window(*mine, base::format_rfc3339(base_time - std::chrono::hours(1)),
                                               base::format_rfc3339(base::now_utc())));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->blobs.size(), 230u);
  EXPECT_TRUE(got->failures.empty());
  std::set<std::string> ids;
  for (const auto& blob : got->blobs) {
    ids.insert(blob.blob_id);
    EXPECT_EQ(blob.blob_type, core::sync::BlobType::kTranscripts);
  }
  EXPECT_EQ(ids.size(), 230u) << "each blob once";
  EXPECT_LE(got->blobs.front().time_start, got->blobs.back().time_start) << "oldest page first";

  EngineSyncProvider provider("this", db_);
  auto outcome = runtime_.block_on(import_download(provider, std::move(*got), true));
  EXPECT_EQ(outcome.records_imported, 230u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions"), "230");
}

// The service may list several manifests, here oldest first: the newest is taken, not the
// first listed.
TEST_F(SyncDownloadLoopTest, PipeSyncTakesTheNewestManifest) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("pw");
  auto manager = unlocked(runtime_, fake, "this");
  for (const char* name : {"older", "newer"}) {
    auto manifest = core::pipes::PipeSyncManifest::make("other", base::now_utc());
    manifest.pipes[name] = core::pipes::SyncedPipe{"---\nschedule: manual\n---\n\nHi.\n", base::format_rfc3339(base::now_utc()), "other"};
    ASSERT_TRUE(runtime_.block_on(push_pipe_manifest(*manager, manifest)).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto pulled = runtime_.block_on(pull_pipe_manifest(*manager));
  EXPECT_EQ(pulled.pipes.size(), 1u);
  EXPECT_TRUE(pulled.pipes.contains("newer"));
}

}  // namespace
}  // namespace glimmerbox::engine::sync
