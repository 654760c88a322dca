#pragma once
// The upload service: the long-running task that moves this device's unsynced data to the sync
// service. It knows nothing of the database: for each configured blob type a data provider
// hands it pending chunks, it uploads each with SyncManager::upload_blob and tells the provider
// which chunk went up, so that exactly the chunk's own rows are marked synced.
//
// Within a cycle up to four chunks of a blob type are uploaded at once (sealing the next while
// one is on the wire); marks and Progress events still follow the provider's list order.
//
// Cycles run on an interval timer (anchored at the start; its first tick is due at once; ticks
// missed during a long cycle come one per pass until the schedule has caught up), once at start
// with `sync_on_start`, and on each SyncNow command. Cycles never overlap; commands wait while
// one runs and are handled in order. Events go out on a bounded channel (64): a slow reader
// slows the service instead of losing events, and a reader that is gone loses them silently.
// Only Stop ends the service (after sending Stopped), or the runtime's shutdown.
//
// Every chunk is in the service's upload ledger from its registration until its rows are marked
// (see upload_ledger.h, keys "sync:<type>:..." with the chunk's row ids as note). Each cycle
// first settles what the ledger still holds of a type: a blob the sync service holds is
// confirmed again and its rows marked, one it never received is forgotten (its rows are
// collected anew); while the service cannot say, no new chunk of that type goes up, so the
// same rows never travel in two blobs.
//
// Log target "glimmerbox_core::sync::service": "failed to upload blob: {}", "failed to mark
// blob as synced: {}" and "failed to settle an earlier upload: {}", at error level.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/core/sync/blob_type.h"
#include "glimmerbox/core/sync/sync_error.h"
#include "glimmerbox/core/sync/upload_ledger.h"

namespace glimmerbox::core::sync {

class SyncManager;

// One chunk a provider hands out.
struct PendingBlob {
  std::string data;        // the plaintext
  std::string time_start;  // the span of time the chunk covers, passed on unchanged
  std::string time_end;
  std::optional<std::string> search_text;  // the search tokens are made from it
  // The provider's own ids of the rows in the chunk, handed back to mark_synced: a row that
  // shares a timestamp with the chunk's rows, or that was written into its time range during
  // the upload, is not in the chunk and must stay pending.
  std::vector<std::int64_t> row_ids;
};

// Where the service gets its data and reports what went up. Shared between tasks: calls may
// come from any runtime thread.
class SyncDataProvider {
 public:
  virtual ~SyncDataProvider() = default;
  // At most `limit` rows' worth of pending chunks of `type`, possibly none.
  [[nodiscard]] virtual base::Task<SyncResult<std::vector<PendingBlob>>> get_pending_data(BlobType type,
                                                                                          std::uint64_t limit) = 0;
  // `blob` (as get_pending_data gave it, its data and search text already let go) was stored
  // as `blob_id`.
  [[nodiscard]] virtual base::Task<SyncResult<void>> mark_synced(BlobType type, const PendingBlob& blob,
                                                                 std::string blob_id) = 0;
};

struct SyncServiceConfig {
  std::vector<BlobType> blob_types;     // visited in this order by every cycle
  std::uint64_t sync_interval_secs = 300;  // 0 is taken as 1
  std::uint64_t batch_limit = 10;       // the limit of every get_pending_data call
  bool enabled = true;                  // timer ticks run cycles only while set
  bool sync_on_start = true;            // with `enabled`: a cycle as soon as the service starts
};

struct SyncCommand {
  enum class Kind { kSyncNow, kPause, kResume, kUpdateConfig, kStop };
  Kind kind = Kind::kSyncNow;
  std::optional<SyncServiceConfig> config;  // kUpdateConfig only
};

struct SyncEvent {
  enum class Kind { kCycleStarted, kCycleCompleted, kCycleFailed, kProgress, kStopped };
  Kind kind = Kind::kCycleStarted;
  std::uint64_t blobs_uploaded = 0;  // kCycleCompleted
  std::uint64_t bytes_uploaded = 0;  // kCycleCompleted, kProgress: plaintext bytes so far this cycle
  std::uint64_t errors = 0;          // kCycleCompleted: chunks whose upload failed
  double duration_secs = 0;          // kCycleCompleted
  std::uint64_t current = 0;         // kProgress: 1-based position in the provider's list
  std::uint64_t total = 0;           // kProgress: length of that list
  std::string error;                 // kCycleFailed: the display text
};

// The controlling end: copies share the one command channel (16 commands).
class SyncServiceHandle {
 public:
  explicit SyncServiceHandle(base::Sender<SyncCommand> commands) : commands_(std::move(commands)) {}
  // Queues the command, waiting while the queue is full; kServer "sync service not running"
  // once the service has ended.
  [[nodiscard]] base::Task<SyncResult<void>> send(SyncCommand command) const;
  [[nodiscard]] base::Task<SyncResult<void>> trigger_sync() const;
  [[nodiscard]] base::Task<SyncResult<void>> stop() const;

 private:
  base::Sender<SyncCommand> commands_;
};

class SyncService {
 public:
  struct Parts;
  // The service with its controlling end and the receiving end of its events (64). Without a
  // ledger, the service keeps one in memory.
  [[nodiscard]] static Parts make(std::shared_ptr<SyncManager> manager, std::shared_ptr<SyncDataProvider> provider,
                                  SyncServiceConfig config, std::shared_ptr<UploadLedger> ledger = nullptr);

  // Spawns the run task on `runtime`; nothing joins it.
  static base::TaskHandle start(std::unique_ptr<SyncService> service, base::Runtime& runtime);

  // The task body; consumes the service's run.
  [[nodiscard]] base::Task<void> run();
  // One cycle; kKey "sync not initialized" (and no event) when the manager has no keys.
  [[nodiscard]] base::Task<SyncResult<void>> run_upload_cycle();

  SyncService(std::shared_ptr<SyncManager> manager, std::shared_ptr<SyncDataProvider> provider,
              SyncServiceConfig config, base::Receiver<SyncCommand> commands, base::Sender<SyncEvent> events,
              std::shared_ptr<UploadLedger> ledger = nullptr);

 private:
  struct UploadRun;  // the chunks of one blob type in one cycle, in sync_service.cpp
  base::Task<void> emit(SyncEvent event);
  base::Task<void> upload_worker(UploadRun& run, std::uint64_t& uploaded, std::uint64_t& bytes, std::uint64_t& errors);
  base::Task<void> run_cycle_reporting();
  // Settles the ledger's entries of `type`; false while one of them cannot be settled.
  base::Task<bool> settle_earlier_uploads(BlobType type, std::uint64_t& uploaded);

  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<SyncDataProvider> provider_;
  SyncServiceConfig config_;  // only the run task reads and writes it
  bool paused_ = false;
  base::Receiver<SyncCommand> commands_;
  base::Sender<SyncEvent> events_;
  std::shared_ptr<UploadLedger> ledger_;
};

struct SyncService::Parts {
  std::unique_ptr<SyncService> service;
  SyncServiceHandle handle;
  base::Receiver<SyncEvent> events;
};

}  // namespace glimmerbox::core::sync
