// The download loop's first pass against the loopback stand-in for the sync service: another
// device's chunk imported, the window's start recorded, and a pipe-sync cycle when store.bin
// switches it on; the listing of later passes reaches every blob stored since.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <unordered_set>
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

// A pass takes every blob stored since the newest page the loop saw before, however old the
// records it holds: 230 chunks of records a week old stored after the 5 the loop saw are listed
// (the limit doubling from a page of 100 until it meets a blob seen before), each once.
TEST_F(SyncDownloadLoopTest, EveryBlobStoredSinceTheLastPassIsListedHoweverOldItsRecords) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("pw");
  auto other = unlocked(runtime_, fake, "other");
  const base::Timestamp week_ago = base::now_utc() - std::chrono::hours(24 * 7);
  const auto upload = [&](int i, base::Timestamp at) {
    SyncChunk chunk;
    chunk.machine_id = "other";
    chunk.time_start = chunk.time_end = base::format_rfc3339(at);
    chunk.transcriptions.push_back({"t-" + std::to_string(i), chunk.time_start, "words", "mic", true, std::nullopt});
    auto id = runtime_.block_on(other->upload_blob(chunk.to_json(), core::sync::BlobType::kTranscripts,
                                                   chunk.time_start, chunk.time_end, std::nullopt));
    EXPECT_TRUE(id);
    return id ? id->blob_id : std::string();
  };
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 5; ++i) seen.insert(upload(i, base::now_utc()));
  std::set<std::string> fresh;
  for (int i = 5; i < 235; ++i) fresh.insert(upload(i, week_ago + std::chrono::seconds(i)));

  auto mine = unlocked(runtime_, fake, "this");
  auto listed = runtime_.block_on(list_since(mine->client(), seen));
  ASSERT_TRUE(listed) << listed.error().display();
  std::set<std::string> unseen;
  for (const auto& blob : *listed) {
    if (!seen.contains(blob.blob_id)) {
      EXPECT_TRUE(unseen.insert(blob.blob_id).second) << "listed twice";
    }
  }
  EXPECT_EQ(unseen, fresh);
  // Nothing stored since: the newest page alone, all of it seen.
  std::unordered_set<std::string> all(seen);
  all.insert(fresh.begin(), fresh.end());
  auto again = runtime_.block_on(list_since(mine->client(), all));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 100u);
}

// A blob that failed to come for a reason that may pass is asked for again by its id, also when
// the next pass's listing stops short of it: here its page ends at the newest blob seen before.
TEST_F(SyncDownloadLoopTest, ABlobThatFailedToComeIsAskedForAgainByItsId) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("pw");
  auto other = unlocked(runtime_, fake, "other");
  const auto upload = [&](const std::string& id) {
    SyncChunk chunk;
    chunk.machine_id = "other";
    chunk.time_start = chunk.time_end = base::format_rfc3339(base::now_utc() - std::chrono::hours(48));
    chunk.transcriptions.push_back({id, chunk.time_start, "words of " + id, "mic", true, std::nullopt});
    ASSERT_TRUE(runtime_.block_on(other->upload_blob(chunk.to_json(), core::sync::BlobType::kTranscripts,
                                                     chunk.time_start, chunk.time_end, std::nullopt)));
  };
  for (const char* id : {"t-0", "t-1", "t-2"}) upload(id);
  auto mine = unlocked(runtime_, fake, "this");
  EngineSyncProvider provider("this", db_);
  DownloadCursor cursor;
  fake.set_faults(R"([{"listing": "missing", "index": 0}])");  // the oldest blob's storage answers 404
  auto first = runtime_.block_on(import_since(*mine, provider, cursor, 1));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->records_imported, 2u);
  EXPECT_EQ(cursor.retry.size(), 1u);

  fake.set_faults("[]");
  upload("t-3");
  auto second = runtime_.block_on(import_since(*mine, provider, cursor, 1));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->records_imported, 2u);  // the new one and the one asked for again
  EXPECT_TRUE(cursor.retry.empty());
  EXPECT_EQ(scalar("SELECT group_concat(sync_id) FROM (SELECT sync_id FROM audio_transcriptions ORDER BY sync_id)"),
            "t-0,t-1,t-2,t-3");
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
