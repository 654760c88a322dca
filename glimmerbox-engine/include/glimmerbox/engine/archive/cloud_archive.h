#pragma once
// The cloud archive: media older than the retention period (video chunks and JPEG snapshots) is
// sealed with the account's sync keys and uploaded through the sync client, the rows are
// repointed to "cloud://<blob id>" and only then are the local files removed; the metadata of
// the period (frames with their OCR text, transcriptions, accessibility text, UI events) goes
// up as sync chunks. Once the metadata up to the cutoff is in the cloud, the clean-up deletes
// the local rows of the period (db::delete_archived_before) and the audio files they leave.
//
// Only what was uploaded, confirmed and marked is ever removed: a file whose upload or mark
// failed stays on disk, and its frame's row with it, to be tried again next cycle. Each file and
// each metadata chunk is in the archive's upload ledger from the moment the service names its
// blob until its rows record it (see core/sync/upload_ledger.h): when the service's answer to a
// confirmation was lost, the next try confirms that same blob again instead of sending the
// file as a second one, and waits while the service cannot say whether it holds it. Rows
// imported from other devices (their media is a cloud:// placeholder already) are left alone,
// and media paths are read and removed only inside the data folder.
//
// The slot lives in the server state, empty at engine start. POST /archive/init fills it and
// starts the worker; configure switches it off (the worker is cancelled) and on (a new worker);
// the worker takes the slot's lock shared to read its settings and exclusively for each update
// of its progress, never across an upload or a statement. Log target "glimmerbox_engine::archive".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/rw_lock.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/sync/sync_manager.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/engine/sync/engine_sync_state.h"
#include "glimmerbox/engine/sync/sync_provider.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::archive {

// The archive's upload ledger, in the data folder.
inline constexpr std::string_view kArchiveLedgerFile = "archive_uploads.ledger";

// A wake-up that keeps at most one pending signal: a run asked for while a cycle runs starts one
// more cycle after it, however often it was asked. Thread-safe.
class RunTrigger {
 public:
  void notify();
  // True when triggered before `deadline`; false when the deadline came first.
  [[nodiscard]] base::Task<bool> wait_until(base::Deadline deadline);

 private:
  std::atomic<bool> pending_{false};
  base::Notifier notifier_;
};

// What the worker reports; written only by the worker.
struct ArchiveProgress {
  std::optional<base::Timestamp> watermark;  // none: nothing archived yet in this run
  std::optional<base::Timestamp> last_cleanup;
  std::optional<std::string> last_error;
  std::uint64_t storage_used = 0;
  std::uint64_t storage_limit = 0;
  std::uint64_t chunks_uploaded = 0;
  std::uint64_t media_files_uploaded = 0;
  std::uint64_t media_files_pending = 0;
  bool is_uploading = false;
};

struct ArchiveState {
  std::string machine_id;
  // The uploads whose outcome may be unheard ("archive_uploads.ledger" in the data folder).
  std::shared_ptr<core::sync::UploadLedger> ledger;
  // The client every upload goes through: engine sync's when it ran at init, else the
  // archive's own, built from the request.
  std::shared_ptr<core::sync::SyncManager> manager;
  std::uint32_t retention_days = 7;
  bool enabled = true;
  base::TaskHandle worker;
  std::shared_ptr<RunTrigger> trigger;
  ArchiveProgress progress;
};

// The slot of the server state. `lock` guards `state`; `init_guard` keeps two set-ups from both
// passing the "already initialized" test.
struct ArchiveSlot {
  base::RwLock lock;
  std::optional<ArchiveState> state;  // guarded by `lock`
  base::Semaphore init_guard{1};
};

// The worker's limits. The defaults are the product's; tests shorten the waits.
struct ArchiveTiming {
  std::chrono::milliseconds start_delay{10000};
  std::chrono::milliseconds period{300000};
  std::size_t video_chunks_per_cycle = 100;
  std::size_t snapshots_per_cycle = 500;
  std::int64_t rows_per_chunk = 500;
  std::uint64_t max_file_bytes = 52428800;
  // Media files sealed and sent at once: each upload waits on three calls to the service, so
  // one at a time leaves the link idle most of the time.
  std::size_t uploads_at_once = 4;
};

struct ArchiveWorkerParams {
  std::shared_ptr<db::DatabaseManager> db;
  // The uploads go through `manager` when set, else through the manager engine sync holds when
  // the cycle starts.
  std::shared_ptr<core::sync::SyncManager> manager;
  std::shared_ptr<sync::EngineSyncSlot> sync_slot;
  std::string machine_id;
  std::shared_ptr<ArchiveSlot> slot;
  std::shared_ptr<RunTrigger> trigger;
  std::filesystem::path data_dir;
  std::shared_ptr<core::sync::UploadLedger> ledger;  // null: an in-memory one per cycle
  ArchiveTiming timing;
};

// Starts the worker on `runtime`: after the start delay, a cycle at every period (missed ticks
// are caught up) or at once when triggered. Cancelling the handle stops it at its next wait.
[[nodiscard]] base::TaskHandle spawn_archive_worker(base::Runtime& runtime, ArchiveWorkerParams params);

// One cycle, as the worker runs it: nothing when the slot is empty or the archive is off.
// `cursors` say how far the metadata went in earlier cycles and are moved on.
[[nodiscard]] base::Task<void> run_archive_cycle(const ArchiveWorkerParams& params, sync::ArchiveCursors& cursors);
[[nodiscard]] base::Task<void> run_archive_cycle(const ArchiveWorkerParams& params);

// The clean-up after a cycle whose metadata reached `cutoff`: deletes the local rows the cloud
// now holds (see db::delete_archived_before) and then the local files they leave, each checked
// to lie in the data folder; a file that cannot be removed is logged and stays.
[[nodiscard]] base::Task<base::Result<void>> cleanup_archived_data(const ArchiveWorkerParams& params,
                                                                   base::Timestamp cutoff);

// The cutoff: `now` minus `retention_days` days, held at the earliest time the clock can write.
[[nodiscard]] base::Timestamp archive_cutoff(base::Timestamp now, std::uint32_t retention_days);

}  // namespace glimmerbox::engine::archive
