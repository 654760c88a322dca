// The upload service's cycles, events and commands, over an in-memory provider and the
// loopback stand-in for the sync service.

#include "glimmerbox/core/sync/sync_service.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "glimmerbox/core/sync/sync_manager.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "sync/fake_sync_service.h"

namespace glimmerbox::core::sync {
namespace {

using EventKind = SyncEvent::Kind;

// Hands out `chunks` pending blobs of one type until they are marked.
class MemoryProvider final : public SyncDataProvider {
 public:
  explicit MemoryProvider(int chunks) {
    for (int i = 0; i < chunks; ++i) {
      pending_.push_back(PendingBlob{"chunk " + std::to_string(i), "t" + std::to_string(i), "t" + std::to_string(i),
                                     std::nullopt, {i * 10, i * 10 + 1}});
    }
  }
  base::Task<SyncResult<std::vector<PendingBlob>>> get_pending_data(BlobType type, std::uint64_t) override {
    std::lock_guard lock(mutex_);
    if (type != BlobType::kOcr) co_return std::vector<PendingBlob>{};
    co_return pending_;
  }
  base::Task<SyncResult<void>> mark_synced(BlobType, const PendingBlob& blob, std::string blob_id) override {
    std::lock_guard lock(mutex_);
    marked_.insert(marked_.end(), blob.row_ids.begin(), blob.row_ids.end());
    EXPECT_FALSE(blob_id.empty());
    std::erase_if(pending_, [&](const PendingBlob& p) { return p.row_ids == blob.row_ids; });
    co_return SyncResult<void>();
  }
  std::vector<std::int64_t> marked() {
    std::lock_guard lock(mutex_);
    return marked_;
  }

 private:
  std::mutex mutex_;
  std::vector<PendingBlob> pending_;
  std::vector<std::int64_t> marked_;
};

class SyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("python3");
    fake_.emplace("pw");
    SyncClientConfig config = SyncClientConfig::make("token", "device", "host", "linux");
    config.api_base_url = fake_->url();
    config.retry_unit = std::chrono::milliseconds(5);
    manager_ = *SyncManager::create(config);
    ASSERT_TRUE(runtime_.block_on(manager_->initialize("pw")));
  }

  // The next event, or a kStopped-free timeout marker.
  std::optional<SyncEvent> next(base::Receiver<SyncEvent>& events, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto got = events.recv_blocking(base::deadline_after(wait));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  std::vector<EventKind> kinds_until_completed(base::Receiver<SyncEvent>& events, SyncEvent* completed = nullptr) {
    std::vector<EventKind> kinds;
    while (auto event = next(events)) {
      kinds.push_back(event->kind);
      if (event->kind == EventKind::kCycleCompleted || event->kind == EventKind::kCycleFailed) {
        if (completed) *completed = *event;
        break;
      }
    }
    return kinds;
  }

  base::Runtime runtime_;
  std::optional<test::FakeSyncService> fake_;
  std::shared_ptr<SyncManager> manager_;
};

TEST_F(SyncServiceTest, StartRunsTwoCyclesAndAFailedUploadIsCountedNotMarked) {
  auto provider = std::make_shared<MemoryProvider>(3);
  // The second chunk's registration is refused once (chunks go up side by side, so the fault
  // is tied to the chunk, not to the order requests arrive in).
  fake_->set_faults(
      R"([{"method": "POST", "path": "/upload", "action": "status", "status": 403, "times": 1, "body_contains": "\"time_start\":\"t1\""}])");
  SyncServiceConfig config{{BlobType::kOcr, BlobType::kTranscripts}, 3600, 10, true, true};
  auto parts = SyncService::make(manager_, provider, config);
  SyncService::start(std::move(parts.service), runtime_);

  SyncEvent completed;
  EXPECT_EQ(kinds_until_completed(parts.events, &completed),
            (std::vector<EventKind>{EventKind::kCycleStarted, EventKind::kProgress, EventKind::kProgress, EventKind::kCycleCompleted}));
  EXPECT_EQ(completed.blobs_uploaded, 2u);
  EXPECT_EQ(completed.errors, 1u);
  EXPECT_EQ(completed.bytes_uploaded, std::string("chunk 0chunk 2").size());  // plaintext bytes
  // The second cycle may have begun already and marked the chunk left over after these.
  const std::vector<std::int64_t> after_first = provider->marked();
  ASSERT_GE(after_first.size(), 4u);
  EXPECT_EQ(std::vector<std::int64_t>(after_first.begin(), after_first.begin() + 4), (std::vector<std::int64_t>{0, 1, 20, 21}));
  // The timer's first tick is due at once: a second cycle follows, with the chunk left pending.
  EXPECT_EQ(kinds_until_completed(parts.events, &completed),
            (std::vector<EventKind>{EventKind::kCycleStarted, EventKind::kProgress, EventKind::kCycleCompleted}));
  EXPECT_EQ(provider->marked(), (std::vector<std::int64_t>{0, 1, 20, 21, 10, 11}));

  // Every queued SyncNow is a cycle of its own, an hour before the next tick.
  ASSERT_TRUE(runtime_.block_on(parts.handle.trigger_sync()));
  ASSERT_TRUE(runtime_.block_on(parts.handle.trigger_sync()));
  EXPECT_EQ(kinds_until_completed(parts.events), (std::vector<EventKind>{EventKind::kCycleStarted, EventKind::kCycleCompleted}));
  EXPECT_EQ(kinds_until_completed(parts.events), (std::vector<EventKind>{EventKind::kCycleStarted, EventKind::kCycleCompleted}));

  ASSERT_TRUE(runtime_.block_on(parts.handle.stop()));
  auto stopped = next(parts.events);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, EventKind::kStopped);
  EXPECT_FALSE(next(parts.events, std::chrono::milliseconds(200)));  // the channel closed
  auto after = runtime_.block_on(parts.handle.trigger_sync());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "server error: sync service not running");
}

// Chunks go up several at a time: the first chunk's registration is held back, so the chunks
// after it are sent first, yet marks and Progress still follow the provider's list.
TEST_F(SyncServiceTest, ChunksUploadSideBySideButAreReportedInListOrder) {
  auto provider = std::make_shared<MemoryProvider>(3);
  fake_->set_faults(
      R"([{"method": "POST", "path": "/upload", "action": "delay", "seconds": 1.0, "body_contains": "\"time_start\":\"t0\""}])");
  auto parts = SyncService::make(manager_, provider, SyncServiceConfig{{BlobType::kOcr}, 3600, 10, false, false});
  auto cycle = runtime_.block_on(parts.service->run_upload_cycle());
  ASSERT_TRUE(cycle) << cycle.error().display();
  EXPECT_EQ(provider->marked(), (std::vector<std::int64_t>{0, 1, 10, 11, 20, 21}));
  std::vector<std::uint64_t> positions;
  while (auto event = next(parts.events, std::chrono::milliseconds(200))) {
    if (event->kind == EventKind::kProgress) positions.push_back(event->current);
  }
  EXPECT_EQ(positions, (std::vector<std::uint64_t>{1, 2, 3}));

  // The service saw the third chunk's bytes before the first one's.
  const nlohmann::json report = fake_->report();
  std::map<std::string, std::string> chunk_of_blob;
  for (const auto& blob : report["blobs"]) chunk_of_blob["/storage/" + blob["blob_id"].get<std::string>()] = blob["time_start"];
  std::vector<std::string> put_order;
  for (const auto& request : report["requests"]) {
    if (request["method"] != "PUT") continue;
    const std::string path = request["path"].get<std::string>();
    put_order.push_back(chunk_of_blob[path.substr(0, path.find('?'))]);
  }
  ASSERT_EQ(put_order.size(), 3u);
  EXPECT_EQ(put_order.back(), "t0");
}

TEST_F(SyncServiceTest, LockedKeysFailEachCycleAndCommandsOverrideTheSwitches) {
  auto provider = std::make_shared<MemoryProvider>(1);
  runtime_.block_on(manager_->lock());
  // Disabled, with an interval of 0 (taken as a second): only commands run cycles.
  SyncServiceConfig config{{BlobType::kOcr}, 0, 10, false, true};
  auto parts = SyncService::make(manager_, provider, config);
  SyncService::start(std::move(parts.service), runtime_);
  EXPECT_FALSE(next(parts.events, std::chrono::milliseconds(1500)));
  ASSERT_TRUE(runtime_.block_on(parts.handle.trigger_sync()));
  auto failed = next(parts.events);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, EventKind::kCycleFailed);  // no CycleStarted before it
  EXPECT_EQ(failed->error, "key error: sync not initialized");

  ASSERT_TRUE(runtime_.block_on(manager_->initialize("pw")));
  ASSERT_TRUE(runtime_.block_on(parts.handle.send(SyncCommand{SyncCommand::Kind::kPause, std::nullopt})));
  SyncServiceConfig enabled = config;
  enabled.enabled = true;
  enabled.sync_interval_secs = 3600;
  ASSERT_TRUE(runtime_.block_on(parts.handle.send(SyncCommand{SyncCommand::Kind::kUpdateConfig, enabled})));
  EXPECT_FALSE(next(parts.events, std::chrono::milliseconds(500)));  // paused: the new timer's tick does nothing
  ASSERT_TRUE(runtime_.block_on(parts.handle.trigger_sync()));       // but SyncNow runs
  EXPECT_EQ(kinds_until_completed(parts.events),
            (std::vector<EventKind>{EventKind::kCycleStarted, EventKind::kProgress, EventKind::kCycleCompleted}));
  ASSERT_TRUE(runtime_.block_on(parts.handle.stop()));
}

// The service records a chunk's confirmation and dies before answering it. The chunk stays in
// the ledger (its file read back by the next service, as after a restart of the engine), and
// once the service is back the next cycle confirms that blob again and marks the chunk's rows:
// the service holds the chunk once, confirmed twice, and nothing is left in the ledger.
TEST(SyncServiceLedgerTest, AChunkWhoseConfirmationWentUnansweredIsConfirmedAgainNotSentTwice) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::TempDir dir("gb-sync-ledger");
  test::FakeSyncService fake("pw", {"--state", (dir.path() / "service.json").string()});
  base::Runtime runtime;
  SyncClientConfig client = SyncClientConfig::make("token", "device", "host", "linux");
  client.api_base_url = fake.url();
  client.retry_unit = std::chrono::milliseconds(5);
  auto manager = *SyncManager::create(client);
  ASSERT_TRUE(runtime.block_on(manager->initialize("pw")));
  auto provider = std::make_shared<MemoryProvider>(1);
  const std::filesystem::path file = dir.path() / "uploads.ledger";
  const SyncServiceConfig config{{BlobType::kOcr}, 3600, 10, false, false};

  fake.set_faults(R"([{"method": "POST", "path": "/upload/complete", "action": "exit", "times": 1}])");
  {
    auto parts = SyncService::make(manager, provider, config, UploadLedger::open(file));
    ASSERT_TRUE(runtime.block_on(parts.service->run_upload_cycle()));
    EXPECT_TRUE(provider->marked().empty());
  }
  ASSERT_TRUE(fake.ended_within(std::chrono::seconds(10)));
  fake.restart();

  auto ledger = UploadLedger::open(file);
  ASSERT_EQ(ledger->with_prefix("sync:ocr:").size(), 1u);
  auto parts = SyncService::make(manager, provider, config, ledger);
  ASSERT_TRUE(runtime.block_on(parts.service->run_upload_cycle()));
  EXPECT_EQ(provider->marked(), (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(ledger->with_prefix("").empty());
  const nlohmann::json report = fake.report();
  ASSERT_EQ(report["blobs"].size(), 1u) << report.dump();
  EXPECT_EQ(report["blobs"][0]["completions"], 2);
}

}  // namespace
}  // namespace glimmerbox::core::sync
