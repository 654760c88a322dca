#pragma once
// The engine's two sync tasks and the import step they share with POST /sync/download.
//
// The upload loop turns the upload service's events into log lines and the status cells
// (is_syncing, last_sync, last_error); it ends when the service reports Stopped or its event
// channel closes.
//
// The download loop, 30 seconds after /sync/init and then every interval, imports other
// devices' chunks, records the pass start in last_download_at, and runs one pipe-sync cycle when
// store.bin's settings have pipeSyncEnabled true (also after a failed download). Its first good
// pass takes the blobs of the day before it (their records' time); from then on each pass takes
// every blob the service stored since the pass before, however old the records it holds: a
// device uploads its backlog oldest first, minutes after it was recorded, so a window on the
// records' time would miss what arrives late. The service lists blobs in the order it stored
// them, newest last, `limit` at most: the loop keeps the ids of the newest page it saw and asks
// for as many of the newest as it takes to meet one of them again (doubling the limit), and
// everything after it is new. A blob that failed to come for a reason that may pass (no answer,
// a refused status) is asked for again next pass, by its id; the import skips what it already
// holds.
// From the third failure in a row the wait doubles up to eight times the interval, never more
// than 30 minutes. It ends when its task is cancelled (POST /sync/lock) or with the runtime.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/core/sync/sync_manager.h"
#include "glimmerbox/core/sync/sync_service.h"
#include "glimmerbox/engine/sync/engine_sync_state.h"
#include "glimmerbox/engine/sync/sync_provider.h"

namespace glimmerbox::core::pipes {
class PipeManager;
}

namespace glimmerbox::engine::sync {

[[nodiscard]] base::Task<void> run_sync_upload_loop(base::Receiver<core::sync::SyncEvent> events, SyncStatusCells cells);

// The wait after a pass that ended `failures` downloads in a row.
[[nodiscard]] std::chrono::seconds download_wait(std::chrono::seconds interval, std::uint32_t failures,
                                                 std::chrono::seconds max_backoff = std::chrono::seconds(1800));

// What one download's blobs came to.
struct ImportOutcome {
  std::uint64_t blobs_downloaded = 0;  // listed, whatever became of them
  std::uint64_t records_imported = 0;
  std::uint32_t own_chunks = 0;
  std::uint32_t newer_chunks = 0;
  std::vector<std::string> errors;  // one per blob that failed to come, decode or import
  bool blob_missing = false;        // a blob failed to come for a reason that may pass
};

// Imports the chunks of a download; pipe manifests are passed over. `loop` chooses the loop's
// wording of the log lines (and its counting of own chunks) over the route's.
[[nodiscard]] base::Task<ImportOutcome> import_download(EngineSyncProvider& provider,
                                                        core::sync::DownloadResult download, bool loop);

struct DownloadLoopParams {
  std::optional<std::uint64_t> sync_interval_secs;  // 300 when absent; 0 is taken as 1
  std::string machine_id;
  std::filesystem::path data_dir;
  // The application's own data folder, whose store.bin holds the pipe-sync switch: the
  // application writes its settings there whichever folder the engine records into.
  std::filesystem::path settings_dir;
  std::shared_ptr<StatusCell<std::optional<std::string>>> last_download_at;
  std::shared_ptr<core::sync::SyncManager> manager;
  std::shared_ptr<EngineSyncProvider> provider;
  std::shared_ptr<core::pipes::PipeManager> pipe_manager;  // may be null
  std::chrono::seconds initial_delay{30};
  std::uint32_t page = 100;  // blobs asked for in one listing at first
};

[[nodiscard]] base::Task<void> run_sync_download_loop(DownloadLoopParams params);

// The upload service's ledger of chunks whose outcome may be unheard, in the data folder.
inline constexpr std::string_view kSyncUploadLedgerFile = "sync_uploads.ledger";

// The kinds of blob the download imports: the sync chunks. Pipe manifests are pipe sync's, and
// the cloud archive's media files (up to 50 MiB each) are never fetched to be passed over.
inline const std::vector<core::sync::BlobType> kChunkBlobTypes = {
    core::sync::BlobType::kTranscripts, core::sync::BlobType::kOcr, core::sync::BlobType::kAccessibility,
    core::sync::BlobType::kInput};

// Every blob of the window [start, end], oldest page first. The service lists at most `page`
// blobs for one request (the newest of the window), so a full page is followed by a request for
// the part of the window before the page's oldest blob, until a page comes back short. A blob
// listed twice (it overlaps the boundary) is kept once.
[[nodiscard]] base::Task<core::sync::SyncResult<core::sync::DownloadResult>> download_window(
    core::sync::SyncManager& manager, std::string start, std::string end, std::uint32_t page = 100);

// The service's newest chunk blobs in its order, `page` of them at first and twice as many each
// time none of them is in `seen`, until one is, the listing is shorter than asked for (it holds
// every blob) or `most` were asked for.
[[nodiscard]] base::Task<core::sync::SyncResult<std::vector<core::sync::DownloadBlob>>> list_since(
    core::sync::SyncClient& client, const std::unordered_set<std::string>& seen, std::uint32_t page = 100,
    std::uint32_t most = 12800);

// Where the download loop stands: the ids of the newest page of the service's listing it saw,
// and the blobs that failed to come for a reason that may pass, asked for again by their ids.
struct DownloadCursor {
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> retry;
};

// A later pass's download: the blobs stored since the newest page the cursor saw (list_since)
// and those it retries, fetched and imported a hundred at a time. The cursor then holds the ids
// of the listing and the blobs that failed again for a reason that may pass (a blob the service
// no longer lists is dropped). The listings' failure is the only error; a blob's own failure is
// in the outcome.
[[nodiscard]] base::Task<core::sync::SyncResult<ImportOutcome>> import_since(core::sync::SyncManager& manager,
                                                                            EngineSyncProvider& provider,
                                                                            DownloadCursor& cursor,
                                                                            std::uint32_t page = 100);

}  // namespace glimmerbox::engine::sync
