#include "glimmerbox/engine/sync/sync_loops.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/sync/pipe_sync.h"

namespace glimmerbox::engine::sync {

namespace {

using core::sync::BlobType;
using core::sync::SyncErrorKind;
using core::sync::SyncEvent;

std::shared_ptr<spdlog::logger> sync_api_log() { return base::logger("glimmerbox_engine::sync_api"); }

std::string rfc3339(base::Timestamp t) { return base::format_rfc3339(t); }

// Failures that a later pass may not meet again: the blob was there and said no.
bool may_pass(const core::sync::SyncError& error) {
  return error.kind == SyncErrorKind::kNetwork || error.kind == SyncErrorKind::kServer;
}

}  // namespace

base::Task<void> run_sync_upload_loop(base::Receiver<SyncEvent> events, SyncStatusCells cells) {
  for (;;) {
    auto receiving = events.recv();
    std::optional<SyncEvent> event = co_await std::move(receiving);
    if (!event) co_return;  // the service ended without saying so
    switch (event->kind) {
      case SyncEvent::Kind::kCycleStarted:
        sync_api_log()->info("sync upload cycle started");
        cells.is_syncing->set(true);
        break;
      case SyncEvent::Kind::kCycleCompleted:
        sync_api_log()->info("sync upload cycle completed: {} blobs uploaded ({} bytes) in {:.2f}s",
                             event->blobs_uploaded, event->bytes_uploaded, event->duration_secs);
        cells.last_sync->set(rfc3339(base::now_utc()));
        cells.last_error->set(std::nullopt);
        cells.is_syncing->set(false);
        break;
      case SyncEvent::Kind::kCycleFailed:
        sync_api_log()->error("sync upload cycle failed: {}", event->error);
        cells.is_syncing->set(false);
        cells.last_error->set(event->error);
        break;
      case SyncEvent::Kind::kProgress:
        sync_api_log()->debug("sync progress: {}/{} blobs, {} bytes", event->current, event->total,
                              event->bytes_uploaded);
        break;
      case SyncEvent::Kind::kStopped:
        sync_api_log()->info("sync service stopped");
        co_return;
    }
  }
}

std::chrono::seconds download_wait(std::chrono::seconds interval, std::uint32_t failures, std::chrono::seconds max_backoff) {
  if (failures < 3) return interval;
  const std::uint32_t doublings = std::min<std::uint32_t>(failures - 2, 3);
  const auto scaled = interval.count() > (max_backoff.count() >> doublings) ? max_backoff : interval * (1 << doublings);
  return std::min(scaled, max_backoff);
}

base::Task<ImportOutcome> import_download(EngineSyncProvider& provider, core::sync::DownloadResult download, bool loop) {
  ImportOutcome outcome;
  outcome.blobs_downloaded = download.blobs.size() + download.failures.size();
  for (const core::sync::BlobFailure& failure : download.failures) {
    sync_api_log()->warn("sync download: blob {} not imported: {}", failure.blob_id, failure.error.display());
    outcome.errors.push_back("blob " + failure.blob_id + ": " + failure.error.display());
    if (may_pass(failure.error)) outcome.blob_missing = true;
  }
  for (core::sync::DownloadedBlob& blob : download.blobs) {
    if (blob.blob_type == BlobType::kPipeConfig) continue;  // pipe sync reads those
    base::Result<SyncChunk> chunk = SyncChunk::from_json(blob.plaintext);
    if (!chunk) {
      sync_api_log()->error("{}{}", loop ? "sync download: deserialize failed: " : "failed to deserialize chunk: ",
                            chunk.error().message);
      outcome.errors.push_back("blob " + blob.blob_id + ": " + chunk.error().message);
      continue;
    }
    if (loop && chunk->machine_id == provider.machine_id()) {
      ++outcome.own_chunks;
      continue;
    }
    if (chunk->schema_version > kChunkSchemaVersion) {
      sync_api_log()->warn("sync download: skipping chunk with schema_version {} (local: {}){}", chunk->schema_version,
                           kChunkSchemaVersion, loop ? ", update your app" : "");
      ++outcome.newer_chunks;
      continue;
    }
    auto importing = provider.import_sync_chunk(*chunk);
    core::sync::SyncResult<ImportStats> stats = co_await std::move(importing);
    if (!stats) {
      sync_api_log()->error("{}{}", loop ? "sync download: import failed: " : "failed to import chunk: ",
                            stats.error().display());
      outcome.errors.push_back("blob " + blob.blob_id + ": " + stats.error().display());
      continue;
    }
    outcome.records_imported += stats->imported();
  }
  co_return outcome;
}

base::Task<core::sync::SyncResult<core::sync::DownloadResult>> download_window(core::sync::SyncManager& manager,
                                                                             std::string start, std::string end,
                                                                             std::uint32_t page) {
  std::vector<core::sync::DownloadResult> pages;  // newest first
  std::unordered_set<std::string> seen;
  std::string until = std::move(end);
  for (;;) {
    auto downloading = manager.download_blobs(start, until, kChunkBlobTypes, page);
    core::sync::SyncResult<core::sync::DownloadResult> got = co_await std::move(downloading);
    if (!got) co_return core::sync::sync_fail(std::move(got.error()));
    const std::size_t listed = got->blobs.size() + got->failures.size();
    // The oldest start among the listed blobs: what the page may have left out lies before it.
    std::optional<std::string> oldest;
    for (const core::sync::DownloadedBlob& b : got->blobs) {
      if (!oldest || b.time_start < *oldest) oldest = b.time_start;
    }
    // A blob that overlaps the new end comes again in the next page: keep it once.
    std::erase_if(got->blobs, [&](const core::sync::DownloadedBlob& b) { return !seen.insert(b.blob_id).second; });
    std::erase_if(got->failures, [&](const core::sync::BlobFailure& f) { return !seen.insert(f.blob_id).second; });
    pages.push_back(std::move(*got));
    if (listed < page) break;
    if (oldest && *oldest < start) break;  // the page reaches back to the window's start
    if (!oldest || *oldest >= until) {
      // Every blob of the page starts at its end: narrowing the window cannot go further.
      sync_api_log()->warn("sync download: more than {} blobs start at {}; only {} were fetched", page,
                           oldest.value_or(until), listed);
      break;
    }
    until = *oldest;
  }
  core::sync::DownloadResult all;
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    std::move(it->blobs.begin(), it->blobs.end(), std::back_inserter(all.blobs));
    std::move(it->failures.begin(), it->failures.end(), std::back_inserter(all.failures));
  }
  co_return all;
}

base::Task<core::sync::SyncResult<std::vector<core::sync::DownloadBlob>>> list_since(
    core::sync::SyncClient& client, const std::unordered_set<std::string>& seen, std::uint32_t page,
    std::uint32_t most) {
  std::uint32_t limit = page;
  for (;;) {
    core::sync::SyncDownloadFilter filter;
    filter.blob_types = kChunkBlobTypes;
    filter.limit = limit;
    auto listing = client.list_blobs(std::move(filter));
    core::sync::SyncResult<std::vector<core::sync::DownloadBlob>> listed = co_await std::move(listing);
    if (!listed) co_return core::sync::sync_fail(std::move(listed.error()));
    const bool reached = std::any_of(listed->begin(), listed->end(),
                                     [&](const core::sync::DownloadBlob& b) { return seen.contains(b.blob_id); });
    if (listed->size() < limit || reached) co_return listed;
    if (limit >= most) {
      sync_api_log()->warn("sync download: more than {} blobs arrived since the last pass; the older ones wait for "
                           "POST /sync/download",
                           limit);
      co_return listed;
    }
    limit = std::min<std::uint64_t>(std::uint64_t{limit} * 2, most);
  }
}

namespace {

// The blobs of `wanted`, fetched and imported a page at a time. Each one that came, or failed
// for good, joins `seen`; one that failed for a reason that may pass joins `retry`.
base::Task<core::sync::SyncResult<ImportOutcome>> fetch_and_import(core::sync::SyncManager& manager,
                                                                   EngineSyncProvider& provider,
                                                                   const std::vector<core::sync::DownloadBlob>& wanted,
                                                                   DownloadCursor& cursor) {
  constexpr std::size_t kFetchedAtOnce = 100;  // the plaintexts one import holds
  ImportOutcome total;
  if (wanted.empty()) co_return total;
  sync_api_log()->info("sync download: got {} blobs from cloud", wanted.size());
  auto taking = manager.keys();
  core::sync::SyncResult<core::sync::SyncManager::KeysAccess> keys = co_await std::move(taking);
  if (!keys) co_return core::sync::sync_fail(std::move(keys.error()));
  for (std::size_t first = 0; first < wanted.size(); first += kFetchedAtOnce) {
    core::sync::DownloadResult page;
    for (std::size_t i = first; i < std::min(wanted.size(), first + kFetchedAtOnce); ++i) {
      auto fetching = manager.download_blob(*keys, wanted[i]);
      core::sync::SyncResult<core::sync::DownloadedBlob> one = co_await std::move(fetching);
      if (one) {
        cursor.seen.insert(wanted[i].blob_id);
        page.blobs.push_back(std::move(*one));
      } else {
        (may_pass(one.error()) ? cursor.retry : cursor.seen).insert(wanted[i].blob_id);
        page.failures.push_back(core::sync::BlobFailure{wanted[i].blob_id, std::move(one.error())});
      }
    }
    auto importing = import_download(provider, std::move(page), true);
    ImportOutcome outcome = co_await std::move(importing);
    total.blobs_downloaded += outcome.blobs_downloaded;
    total.records_imported += outcome.records_imported;
    total.own_chunks += outcome.own_chunks;
    total.newer_chunks += outcome.newer_chunks;
    total.blob_missing = total.blob_missing || outcome.blob_missing;
    std::move(outcome.errors.begin(), outcome.errors.end(), std::back_inserter(total.errors));
  }
  co_return total;
}

}  // namespace

base::Task<core::sync::SyncResult<ImportOutcome>> import_since(core::sync::SyncManager& manager,
                                                               EngineSyncProvider& provider, DownloadCursor& cursor,
                                                               std::uint32_t page) {
  auto listing = list_since(manager.client(), cursor.seen, page);
  core::sync::SyncResult<std::vector<core::sync::DownloadBlob>> listed = co_await std::move(listing);
  if (!listed) co_return core::sync::sync_fail(std::move(listed.error()));
  std::vector<core::sync::DownloadBlob> wanted;
  std::unordered_set<std::string> taken;
  for (const core::sync::DownloadBlob& blob : *listed) {
    if (!cursor.seen.contains(blob.blob_id) && taken.insert(blob.blob_id).second) wanted.push_back(blob);
  }
  if (!cursor.retry.empty()) {
    core::sync::SyncDownloadFilter again;
    again.blob_ids = std::vector<std::string>(cursor.retry.begin(), cursor.retry.end());
    again.blob_types = kChunkBlobTypes;
    auto relisting = manager.client().list_blobs(std::move(again));
    core::sync::SyncResult<std::vector<core::sync::DownloadBlob>> retried = co_await std::move(relisting);
    if (!retried) co_return core::sync::sync_fail(std::move(retried.error()));
    for (const core::sync::DownloadBlob& blob : *retried) {
      if (cursor.retry.contains(blob.blob_id) && taken.insert(blob.blob_id).second) wanted.push_back(blob);
    }
  }
  // What is asked for again is decided anew by this pass's fetches.
  cursor.retry.clear();
  auto fetching = fetch_and_import(manager, provider, wanted, cursor);
  core::sync::SyncResult<ImportOutcome> outcome = co_await std::move(fetching);
  if (!outcome) {
    for (const core::sync::DownloadBlob& blob : wanted) {
      if (!cursor.seen.contains(blob.blob_id)) cursor.retry.insert(blob.blob_id);
    }
    co_return outcome;
  }
  // The place the next pass starts from: this listing's ids, each settled or to be retried.
  std::unordered_set<std::string> next;
  for (const core::sync::DownloadBlob& blob : *listed) next.insert(blob.blob_id);
  cursor.seen = std::move(next);
  co_return outcome;
}

base::Task<void> run_sync_download_loop(DownloadLoopParams params) {
  auto first_wait = base::sleep_for(params.initial_delay);
  co_await std::move(first_wait);
  const auto interval = std::chrono::seconds(std::max<std::uint64_t>(params.sync_interval_secs.value_or(300), 1));
  std::uint32_t failures = 0;
  // Where the loop stands in the service's listing; none until its first good pass.
  std::optional<DownloadCursor> cursor;
  for (;;) {
    const base::Timestamp pass_start = base::now_utc();
    const std::optional<std::string> stored = params.last_download_at->get();
    core::sync::SyncResult<ImportOutcome> pass = ImportOutcome{};
    if (!cursor) {
      // The first pass takes the window of the day before it, and the service's newest page as
      // the place the next pass starts from.
      const std::string window_start = stored ? *stored : rfc3339(pass_start - std::chrono::hours(24));
      sync_api_log()->info("sync download: fetching blobs from {} (machine: {})", window_start, params.machine_id);
      core::sync::SyncDownloadFilter newest;
      newest.blob_types = kChunkBlobTypes;
      newest.limit = params.page;
      auto listing = params.manager->client().list_blobs(std::move(newest));
      core::sync::SyncResult<std::vector<core::sync::DownloadBlob>> baseline = co_await std::move(listing);
      auto downloading = download_window(*params.manager, window_start, rfc3339(pass_start), params.page);
      core::sync::SyncResult<core::sync::DownloadResult> download = co_await std::move(downloading);
      if (!baseline) {
        pass = core::sync::sync_fail(std::move(baseline.error()));
      } else if (!download) {
        pass = core::sync::sync_fail(std::move(download.error()));
      } else {
        // The newest page is where the next pass starts; a blob of the window that failed for a
        // reason that may pass is asked for again by its id.
        DownloadCursor first;
        for (const core::sync::DownloadBlob& blob : *baseline) first.seen.insert(blob.blob_id);
        for (const core::sync::DownloadedBlob& blob : download->blobs) first.seen.insert(blob.blob_id);
        for (const core::sync::BlobFailure& failure : download->failures) {
          (may_pass(failure.error) ? first.retry : first.seen).insert(failure.blob_id);
        }
        if (!download->blobs.empty() || !download->failures.empty()) {
          sync_api_log()->info("sync download: got {} blobs from cloud", download->blobs.size() + download->failures.size());
        }
        auto importing = import_download(*params.provider, std::move(*download), true);
        pass = co_await std::move(importing);
        cursor = std::move(first);
      }
    } else {
      sync_api_log()->info("sync download: fetching blobs uploaded since the last pass (machine: {})",
                           params.machine_id);
      auto importing = import_since(*params.manager, *params.provider, *cursor, params.page);
      pass = co_await std::move(importing);
    }
    if (!pass) {
      ++failures;
      sync_api_log()->warn("sync download: failed (attempt {}): {}", failures, pass.error().display());
    } else {
      if (pass->blobs_downloaded == 0) {
        sync_api_log()->info("sync download: no new blobs from other devices");
      } else {
        sync_api_log()->info("sync download: imported {} records, skipped {} own + {} schema", pass->records_imported,
                             pass->own_chunks, pass->newer_chunks);
      }
      params.last_download_at->set(rfc3339(pass_start));
      failures = 0;
    }
    if (pipe_sync_enabled(params.settings_dir)) {
      auto syncing = run_pipe_sync(*params.manager, params.data_dir, params.machine_id, params.pipe_manager);
      co_await std::move(syncing);
    }
    const std::chrono::seconds wait = download_wait(interval, failures);
    if (failures >= 3) {
      sync_api_log()->warn("sync download: {} consecutive failures, backing off to {}s", failures, wait.count());
    }
    auto sleeping = base::sleep_for(wait);
    co_await std::move(sleeping);
  }
}

}  // namespace glimmerbox::engine::sync
