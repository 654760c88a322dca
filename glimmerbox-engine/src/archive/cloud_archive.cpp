#include "glimmerbox/engine/archive/cloud_archive.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/sync/sync_provider.h"

namespace glimmerbox::engine::archive {

namespace {

namespace fs = std::filesystem;
using core::sync::BlobType;

std::shared_ptr<spdlog::logger> archive_log() { return base::logger("glimmerbox_engine::archive"); }

// One media file due for the archive: a video chunk (its row in video_chunks) or a snapshot
// (its frame's row).
struct MediaItem {
  bool video = true;
  std::int64_t id = 0;
  std::string path;       // as stored
  std::string timestamp;  // the chunk's earliest frame, or the snapshot's
};

struct MediaOutcome {
  bool archived = false;  // uploaded, marked and repointed
  std::uint64_t storage_used = 0;
  std::uint64_t storage_limit = 0;
};

// Reads a file whole; the size rules come first so an oversized file is never read.
base::Result<std::string> read_media_file(const fs::path& path, std::uint64_t max_bytes) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return base::fail(base::ErrorCode::kNotFound, "file not found: " + path.string());
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return base::fail(base::ErrorCode::kIo, "failed to read the size of " + path.string() + ": " + ec.message());
  if (size > max_bytes) {
    return base::fail(base::ErrorCode::kInvalidInput, "file too large (" + std::to_string(size) + " bytes > " +
                                                          std::to_string(max_bytes) + " limit): " + path.string());
  }
  if (size == 0) return base::fail(base::ErrorCode::kInvalidInput, "empty file: " + path.string());
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
    return base::fail(base::ErrorCode::kIo, "failed to read " + path.string());
  }
  return bytes;
}

// What the ledger says of an earlier upload under `key`: the blob the service confirmed again,
// nothing to resume (no entry, or the service never received it: the entry is gone), or an
// error when the service could not say, and the data must wait rather than go up twice.
base::Task<core::sync::SyncResult<std::optional<core::sync::UploadedBlob>>> resume_upload(
    core::sync::UploadLedger& ledger, core::sync::SyncManager& manager, const std::string& key) {
  std::optional<core::sync::UploadLedger::Entry> earlier = ledger.find(key);
  if (!earlier) co_return std::optional<core::sync::UploadedBlob>();
  auto confirming = manager.confirm_upload(earlier->blob_id);
  core::sync::SyncResult<core::sync::UploadedBlob> confirmed = co_await std::move(confirming);
  if (confirmed) co_return std::optional<core::sync::UploadedBlob>(std::move(*confirmed));
  if (!core::sync::refused_by_service(confirmed.error())) co_return core::sync::sync_fail(std::move(confirmed.error()));
  ledger.erase(key);
  co_return std::optional<core::sync::UploadedBlob>();
}

// Uploads one file, records its blob and repoints its row, and only then removes the file. A
// file whose earlier upload the service holds is not sent again: that blob is recorded.
base::Task<MediaOutcome> archive_media(const ArchiveWorkerParams& params, core::sync::SyncManager& manager,
                                       const std::shared_ptr<core::sync::UploadLedger>& ledger, const fs::path& root,
                                       MediaItem item) {
  MediaOutcome out;
  const char* what = item.video ? "video chunk" : "snapshot";
  const std::string key = std::string(item.video ? "archive:video:" : "archive:snapshot:") + std::to_string(item.id);
  auto resuming = resume_upload(*ledger, manager, key);
  core::sync::SyncResult<std::optional<core::sync::UploadedBlob>> earlier = co_await std::move(resuming);
  if (!earlier) {
    archive_log()->warn("archive: cannot tell whether {} {} ({}) reached the cloud; trying again next cycle: {}", what,
                        item.id, item.path, earlier.error().display());
    co_return out;
  }
  const bool resumed = earlier->has_value();
  auto reading = base::spawn_blocking([&]() -> base::Result<std::pair<fs::path, std::string>> {
    base::Result<media::LocalMediaPath> local = media::LocalMediaPath::resolve_in(root, item.path);
    if (!local) return base::fail(std::move(local.error()));
    if (resumed) return std::pair<fs::path, std::string>(local->path(), std::string());
    base::Result<std::string> bytes = read_media_file(local->path(), params.timing.max_file_bytes);
    if (!bytes) return base::fail(std::move(bytes.error()));
    return std::pair<fs::path, std::string>(local->path(), std::move(*bytes));
  });
  base::Result<std::pair<fs::path, std::string>> file = co_await std::move(reading);
  if (!file) {
    archive_log()->warn("archive: failed to upload {} {} ({}), skipping: {}", what, item.id, item.path,
                        file.error().message);
    co_return out;
  }
  const std::size_t size = file->second.size();
  core::sync::SyncResult<core::sync::UploadedBlob> uploaded = earlier->value_or(core::sync::UploadedBlob{});
  if (!resumed) {
    auto uploading = manager.upload_blob(std::move(file->second), BlobType::kFrames, item.timestamp, item.timestamp,
                                         std::nullopt, core::sync::UploadRecord{ledger, key, ""});
    uploaded = co_await std::move(uploading);
  }
  if (!uploaded) {
    archive_log()->warn("archive: failed to upload {} {} ({}), skipping: {}", what, item.id, item.path,
                        uploaded.error().display());
    co_return out;
  }
  auto marking = item.video ? db::mark_video_chunk_archived(*params.db, item.id, item.path, uploaded->blob_id)
                            : db::mark_frame_archived(*params.db, item.id, item.path, uploaded->blob_id);
  base::Result<bool> marked = co_await std::move(marking);
  if (!marked) {
    // The entry stays: the next try records the same blob.
    archive_log()->warn("archive: uploaded {} {} but failed to mark in DB: {}", what, item.id, marked.error().message);
    co_return out;
  }
  ledger->erase(key);
  if (!*marked) {
    archive_log()->warn("archive: uploaded {} {} but failed to mark in DB: the row changed meanwhile", what, item.id);
    co_return out;
  }
  out.archived = true;
  out.storage_used = uploaded->storage_used;
  out.storage_limit = uploaded->storage_limit;
  if (item.video) {
    if (resumed) {
      archive_log()->info("archive: confirmed the earlier upload of video chunk {}, blob_id={}", item.id,
                          uploaded->blob_id);
    } else {
      archive_log()->info("archive: uploaded video chunk {} ({} bytes), blob_id={}", item.id, size, uploaded->blob_id);
    }
  }
  // The row names the cloud copy now; the local file is no longer anyone's.
  auto removing = base::spawn_blocking([path = file->first] {
    std::error_code ec;
    fs::remove(path, ec);
    return ec;
  });
  const std::error_code removed = co_await std::move(removing);
  if (removed) archive_log()->warn("archive: failed to delete file {}: {}", file->first.string(), removed.message());
  co_return out;
}

// Writes under the slot's exclusive lock, when the archive still exists.
template <class Fn>
base::Task<void> update_progress(ArchiveSlot& slot, Fn fn) {
  auto writing = slot.lock.write();
  base::RwLock::WriteGuard held = co_await std::move(writing);
  if (slot.state) fn(slot.state->progress);
}

base::Task<base::Result<void>> upload_media_files(const ArchiveWorkerParams& params, core::sync::SyncManager& manager,
                                                  const std::shared_ptr<core::sync::UploadLedger>& ledger,
                                                  const std::string& cutoff) {
  auto chunk_query = db::get_unarchived_video_chunks(*params.db, cutoff,
                                                     static_cast<std::int64_t>(params.timing.video_chunks_per_cycle));
  base::Result<std::vector<db::UnarchivedVideoChunk>> chunks = co_await std::move(chunk_query);
  if (!chunks) co_return base::fail(std::move(chunks.error()));
  auto snapshot_query =
      db::get_unarchived_snapshots(*params.db, cutoff, static_cast<std::int64_t>(params.timing.snapshots_per_cycle));
  base::Result<std::vector<db::UnarchivedSnapshot>> snapshots = co_await std::move(snapshot_query);
  if (!snapshots) co_return base::fail(std::move(snapshots.error()));

  std::vector<MediaItem> items;
  for (db::UnarchivedVideoChunk& c : *chunks) items.push_back({true, c.id, std::move(c.file_path), std::move(c.min_ts)});
  for (db::UnarchivedSnapshot& s : *snapshots) {
    items.push_back({false, s.id, std::move(s.snapshot_path), std::move(s.timestamp)});
  }
  const std::uint64_t total = items.size();
  archive_log()->info("archive: {} media files pending upload ({} video chunks, {} snapshots)", total, chunks->size(),
                      snapshots->size());
  auto pending = update_progress(*params.slot, [total](ArchiveProgress& p) { p.media_files_pending = total; });
  co_await std::move(pending);
  if (items.empty()) {
    archive_log()->info("archive: media upload complete — 0/0 files uploaded");
    co_return base::Result<void>();
  }

  auto rooting = base::spawn_blocking([&params] { return media::LocalMediaPath::canonical_folder(params.data_dir); });
  base::Result<fs::path> root = co_await std::move(rooting);
  if (!root) co_return base::fail(std::move(root.error()));

  std::uint64_t uploaded = 0;
  const std::size_t at_once = std::max<std::size_t>(params.timing.uploads_at_once, 1);
  for (std::size_t first = 0; first < items.size(); first += at_once) {
    std::vector<base::Task<MediaOutcome>> group;
    for (std::size_t i = first; i < std::min(items.size(), first + at_once); ++i) {
      group.push_back(archive_media(params, manager, ledger, *root, std::move(items[i])));
    }
    auto running = base::when_all(std::move(group));
    base::Result<std::vector<MediaOutcome>> outcomes = co_await std::move(running);
    if (!outcomes) co_return base::fail(std::move(outcomes.error()));
    std::optional<MediaOutcome> last;
    for (const MediaOutcome& o : *outcomes) {
      if (!o.archived) continue;
      ++uploaded;
      last = o;
    }
    if (last) {
      auto recording = update_progress(*params.slot, [uploaded, last](ArchiveProgress& p) {
        p.media_files_uploaded = uploaded;
        p.storage_used = last->storage_used;
        p.storage_limit = last->storage_limit;
      });
      co_await std::move(recording);
    }
  }
  archive_log()->info("archive: media upload complete — {}/{} files uploaded", uploaded, total);
  co_return base::Result<void>();
}

// A metadata chunk's place in the ledger: its key names where it starts, its note where it ends
// and how far it makes the metadata complete, as "reached|ts|id|ts|id|ts|id|ts|id" (frames,
// transcriptions, accessibility, UI events; stored timestamps hold no "|").
std::string cursor_text(const sync::ArchiveCursors& c) {
  std::string out;
  for (const sync::ArchiveCursor* one : {&c.frames, &c.transcriptions, &c.accessibility, &c.ui_events}) {
    out += '|' + one->timestamp + '|' + std::to_string(one->id);
  }
  return out;
}

struct ChunkEnd {
  sync::ArchiveCursors next;
  std::string reached;
};

std::optional<ChunkEnd> chunk_end_of(std::string_view note) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto bar = note.find('|');
    parts.push_back(note.substr(0, bar));
    if (bar == std::string_view::npos) break;
    note.remove_prefix(bar + 1);
  }
  if (parts.size() != 9) return std::nullopt;
  ChunkEnd end;
  end.reached = std::string(parts[0]);
  sync::ArchiveCursor* cursors[] = {&end.next.frames, &end.next.transcriptions, &end.next.accessibility,
                                    &end.next.ui_events};
  for (std::size_t i = 0; i < 4; ++i) {
    cursors[i]->timestamp = std::string(parts[1 + 2 * i]);
    const std::string_view id = parts[2 + 2 * i];
    const auto [at, ec] = std::from_chars(id.data(), id.data() + id.size(), cursors[i]->id);
    if (ec != std::errc() || at != id.data() + id.size()) return std::nullopt;
  }
  return end;
}

// The metadata of [cursors, cutoff) as sync chunks. The cursors move with every uploaded chunk,
// so a failure resumes where it stopped; a chunk the service already holds from an earlier try
// (its answer lost) is taken as uploaded, not sent a second time. False when the step stopped
// on an error.
base::Task<bool> upload_metadata(const ArchiveWorkerParams& params, core::sync::SyncManager& manager,
                                 const std::shared_ptr<core::sync::UploadLedger>& ledger,
                                 sync::ArchiveCursors& cursors, base::Timestamp watermark, base::Timestamp cutoff) {
  const std::string cutoff_text = base::format_rfc3339(cutoff);
  archive_log()->info("archive: uploading metadata from {} to {}", base::format_rfc3339(watermark), cutoff_text);
  const auto stop = [&](std::string error) -> base::Task<bool> {
    auto failing = update_progress(*params.slot, [&](ArchiveProgress& p) { p.last_error = std::move(error); });
    co_await std::move(failing);
    co_return false;
  };
  for (;;) {
    const std::string key = "archive:meta:" + cursor_text(cursors);
    auto resuming = resume_upload(*ledger, manager, key);
    core::sync::SyncResult<std::optional<core::sync::UploadedBlob>> earlier = co_await std::move(resuming);
    if (!earlier) {
      archive_log()->warn("archive: cannot tell whether a metadata chunk reached the cloud: {}", earlier.error().display());
      co_return co_await stop("upload: " + earlier.error().display());
    }
    ChunkEnd end;
    core::sync::UploadedBlob uploaded;
    if (earlier->has_value()) {
      std::optional<ChunkEnd> stored = chunk_end_of(ledger->find(key).value_or(core::sync::UploadLedger::Entry{}).note);
      ledger->erase(key);
      if (!stored) continue;  // unreadable: the chunk goes up again
      end = std::move(*stored);
      uploaded = std::move(**earlier);
      archive_log()->info("archive: confirmed an earlier metadata chunk, blob_id={}", uploaded.blob_id);
    } else {
      auto collecting = sync::collect_archive_chunk(*params.db, params.machine_id, cursors, cutoff_text,
                                                    params.timing.rows_per_chunk);
      base::Result<std::optional<sync::ArchiveChunk>> chunk = co_await std::move(collecting);
      if (!chunk) {
        archive_log()->warn("archive: failed to get chunk: {}", chunk.error().message);
        co_return co_await stop("get_chunk: " + chunk.error().message);
      }
      if (!*chunk) co_return true;
      sync::ArchiveChunk& got = **chunk;
      end.next = got.next;
      end.reached = got.more && got.complete_until ? *got.complete_until : got.chunk.time_end;
      std::string bytes = got.chunk.to_json();
      const std::size_t size = bytes.size();
      auto uploading = manager.upload_blob(std::move(bytes), BlobType::kOcr, got.chunk.time_start, got.chunk.time_end,
                                           std::nullopt,
                                           core::sync::UploadRecord{ledger, key, end.reached + cursor_text(end.next)});
      core::sync::SyncResult<core::sync::UploadedBlob> sent = co_await std::move(uploading);
      if (!sent) {
        archive_log()->warn("archive: upload failed: {}", sent.error().display());
        co_return co_await stop("upload: " + sent.error().display());
      }
      ledger->erase(key);
      uploaded = std::move(*sent);
      archive_log()->info("archive: uploaded chunk ({} bytes), blob_id={}", size, uploaded.blob_id);
    }
    cursors = end.next;
    const base::Result<base::Timestamp> mark = base::parse_rfc3339(end.reached);
    auto recording = update_progress(*params.slot, [&](ArchiveProgress& p) {
      if (mark && (!p.watermark || *mark > *p.watermark)) p.watermark = *mark;
      p.storage_used = uploaded.storage_used;
      p.storage_limit = uploaded.storage_limit;
      ++p.chunks_uploaded;
    });
    co_await std::move(recording);
  }
}

// The worker's loop; the cursors of the metadata pass live as long as it does.
base::Task<void> run_cloud_archive(ArchiveWorkerParams params) {
  auto first_wait = base::sleep_for(params.timing.start_delay);
  co_await std::move(first_wait);
  sync::ArchiveCursors cursors;
  // The first tick is due at once; later ones every period, caught up after a long cycle.
  base::Deadline next_tick = base::Clock::now();
  for (;;) {
    if (base::Clock::now() < next_tick) {
      auto waiting = params.trigger->wait_until(next_tick);
      const bool triggered = co_await std::move(waiting);
      if (triggered) archive_log()->info("archive: manual run triggered, starting now");
      if (!triggered) next_tick += params.timing.period;
    } else {
      next_tick += params.timing.period;
    }
    auto cycling = run_archive_cycle(params, cursors);
    co_await std::move(cycling);
  }
}

}  // namespace

void RunTrigger::notify() {
  pending_.store(true);
  notifier_.notify_one();
}

base::Task<bool> RunTrigger::wait_until(base::Deadline deadline) {
  auto waiting = base::wait_for_value(notifier_, deadline, [this]() -> std::optional<bool> {
    if (pending_.exchange(false)) return true;
    return std::nullopt;
  });
  std::optional<bool> got = co_await std::move(waiting);
  co_return got.has_value();
}

base::Timestamp archive_cutoff(base::Timestamp now, std::uint32_t retention_days) {
  constexpr std::uint64_t kNanosPerDay = 86400ULL * 1000000000ULL;
  const auto earliest = base::Timestamp(base::Timestamp::duration::min());
  // The distance to the earliest instant, in unsigned arithmetic (it exceeds the signed range).
  const std::uint64_t room = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  if (retention_days >= room / kNanosPerDay) return earliest;
  return now - base::Timestamp::duration(static_cast<std::int64_t>(retention_days * kNanosPerDay));
}

base::Task<void> run_archive_cycle(const ArchiveWorkerParams& params, sync::ArchiveCursors& cursors) {
  if (!params.db) {
    archive_log()->warn("archive: database is not available, cycle skipped");
    co_return;
  }
  std::uint32_t retention = 0;
  std::optional<base::Timestamp> watermark;
  {
    auto reading = params.slot->lock.read();
    base::RwLock::ReadGuard held = co_await std::move(reading);
    if (!params.slot->state || !params.slot->state->enabled) co_return;
    retention = params.slot->state->retention_days;
    watermark = params.slot->state->progress.watermark;
  }
  std::shared_ptr<core::sync::SyncManager> manager = params.manager;
  if (!manager && params.sync_slot) {
    auto reading = params.sync_slot->lock.read();
    base::RwLock::ReadGuard held = co_await std::move(reading);
    if (params.sync_slot->state) manager = params.sync_slot->state->manager;
  }
  if (!manager) {
    archive_log()->warn("archive: cloud sync is not set up; nothing is uploaded until it is");
    auto failing = update_progress(*params.slot, [](ArchiveProgress& p) {
      p.last_error = "upload: cloud sync is not set up: the archive seals with its keys";
    });
    co_await std::move(failing);
    co_return;
  }
  const base::Timestamp cutoff = archive_cutoff(base::now_utc(), retention);
  const std::string cutoff_text = base::format_rfc3339(cutoff);
  archive_log()->info("archive: uploading media files before cutoff {}", cutoff_text);
  auto starting = update_progress(*params.slot, [](ArchiveProgress& p) {
    p.is_uploading = true;
    p.chunks_uploaded = 0;
    p.media_files_uploaded = 0;
  });
  co_await std::move(starting);

  // Each cycle's uploads are in the archive's ledger (an in-memory one when it has none).
  const std::shared_ptr<core::sync::UploadLedger> ledger =
      params.ledger ? params.ledger : core::sync::UploadLedger::in_memory();
  auto media = upload_media_files(params, *manager, ledger, cutoff_text);
  base::Result<void> media_done = co_await std::move(media);
  if (!media_done) {
    archive_log()->warn("archive: media upload error (non-fatal): {}", media_done.error().message);
    auto failing = update_progress(*params.slot, [&](ArchiveProgress& p) { p.last_error = "media_upload: " + media_done.error().message; });
    co_await std::move(failing);
  }
  bool metadata_done = true;
  if (!watermark || *watermark < cutoff) {
    const base::Timestamp from = watermark ? *watermark : base::Timestamp(base::Timestamp::duration::min());
    auto metadata = upload_metadata(params, *manager, ledger, cursors, from, cutoff);
    metadata_done = co_await std::move(metadata);
  } else {
    archive_log()->info("archive: watermark already past cutoff, checking for cleanup");
  }
  const bool clean = media_done.has_value() && metadata_done;
  auto ending = update_progress(*params.slot, [&](ArchiveProgress& p) {
    p.is_uploading = false;
    if (metadata_done && (!p.watermark || *p.watermark < cutoff)) p.watermark = cutoff;
  });
  co_await std::move(ending);
  // A stopped metadata step leaves rows the cloud does not have yet: they must stay.
  if (!metadata_done) co_return;
  auto cleaning = cleanup_archived_data(params, cutoff);
  base::Result<void> cleaned = co_await std::move(cleaning);
  if (!cleaned) {
    archive_log()->warn("archive: cleanup error: {}", cleaned.error().message);
    auto failing = update_progress(*params.slot, [&](ArchiveProgress& p) { p.last_error = "cleanup: " + cleaned.error().message; });
    co_await std::move(failing);
    co_return;
  }
  auto recording = update_progress(*params.slot, [&](ArchiveProgress& p) {
    p.last_cleanup = base::now_utc();
    if (clean) p.last_error.reset();
  });
  co_await std::move(recording);
  archive_log()->info("archive: cleanup complete");
}

base::Task<base::Result<void>> cleanup_archived_data(const ArchiveWorkerParams& params, base::Timestamp cutoff) {
  auto deleting = db::delete_archived_before(*params.db, cutoff);
  base::Result<db::DeleteTimeRangeResult> deleted = co_await std::move(deleting);
  if (!deleted) co_return base::fail(std::move(deleted.error()));
  const db::DeleteTimeRangeResult& d = *deleted;
  archive_log()->info(
      "archive: deleted frames={} ocr={} audio={} accessibility={} ui_events={} (video_files={} snapshot_files={} "
      "audio_files={})",
      d.frames_deleted, d.ocr_deleted, d.audio_transcriptions_deleted, d.accessibility_deleted, d.ui_events_deleted,
      d.video_files.size(), d.snapshot_files.size(), d.audio_files.size());
  // The rows are gone (committed), and the caches forgot them before the delete returned (the
  // database's deletion feed). A file that cannot be removed stays, and the step still succeeded.
  auto removing = base::spawn_blocking([&params, &d] {
    for (const std::vector<std::string>* files : {&d.video_files, &d.audio_files, &d.snapshot_files}) {
      for (const std::string& path : *files) {
        if (auto r = media::remove_media_file(params.data_dir, path); !r) {
          archive_log()->warn("archive: failed to delete file {}: {}", path, r.error().message);
        }
      }
    }
  });
  co_await std::move(removing);
  co_return base::Result<void>();
}

base::Task<void> run_archive_cycle(const ArchiveWorkerParams& params) {
  sync::ArchiveCursors cursors;
  auto cycling = run_archive_cycle(params, cursors);
  co_await std::move(cycling);
}

base::TaskHandle spawn_archive_worker(base::Runtime& runtime, ArchiveWorkerParams params) {
  return runtime.spawn(run_cloud_archive(std::move(params)), "cloud archive");
}

}  // namespace glimmerbox::engine::archive
