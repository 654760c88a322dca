#pragma once
// EngineSyncProvider: the engine's side of the cloud sync over its database. It collects the
// oldest unsynced rows of one kind into a sync chunk for the upload service, marks exactly
// the uploaded rows synced afterwards (by their ids), and imports other devices' chunks.
//
// A row's sync state is its `synced_at`: NULL means it still has to leave the machine. Each
// collected record gets a fresh random sync id (not stored on the source row). Imported rows
// carry the sending device's machine id, a `synced_at` (so they are never sent back) and, for
// frames and transcriptions, a placeholder media path "cloud://<sync_id>" that local file
// readers pass over. A record whose sync id is already in its table is skipped, so a chunk
// imported twice adds nothing the second time.
//
// Collections read through the read pool; marks go through the write queue; an import runs in
// one immediate transaction, so two imports never insert the same record twice and a failed
// import leaves nothing half-written. Log target "glimmerbox_engine::sync_provider". Stateless
// beyond its two members; shared between tasks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/core/sync/sync_service.h"
#include "glimmerbox/engine/sync/sync_chunk.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::sync {

struct ImportStats {
  std::uint64_t frames_imported = 0;
  std::uint64_t ocr_imported = 0;
  std::uint64_t transcriptions_imported = 0;
  std::uint64_t accessibility_imported = 0;
  std::uint64_t ui_events_imported = 0;
  std::uint64_t records_skipped = 0;

  // The five imported counts added up.
  [[nodiscard]] std::uint64_t imported() const {
    return frames_imported + ocr_imported + transcriptions_imported + accessibility_imported + ui_events_imported;
  }
};

class EngineSyncProvider final : public core::sync::SyncDataProvider {
 public:
  EngineSyncProvider(std::string machine_id, std::shared_ptr<db::DatabaseManager> db);

  // transcripts, ocr (frames of any text source with the OCR rows of exactly those frames),
  // accessibility and input: at most `limit` rows of the kind's table, oldest first, as one
  // chunk (none when nothing is pending); other kinds have no data. kDatabase "failed to query
  // transcriptions: {}" (frames, OCR, accessibility frames, ui_events) on a failed read.
  [[nodiscard]] base::Task<core::sync::SyncResult<std::vector<core::sync::PendingBlob>>> get_pending_data(
      core::sync::BlobType type, std::uint64_t limit) override;
  // Stamps the chunk's own rows with the current time; kDatabase "failed to mark {} synced: {}".
  [[nodiscard]] base::Task<core::sync::SyncResult<void>> mark_synced(core::sync::BlobType type,
                                                                     const core::sync::PendingBlob& blob,
                                                                     std::string blob_id) override;

  // Stores the chunk's records that are new here. A chunk of this machine is skipped whole
  // (every record counted skipped, nothing read or written). OCR records attach to the frames
  // of the same chunk only; an imported screen frame takes its OCR text as its searchable
  // text. kDatabase with the failing step ("failed to insert frame: {}", ...).
  [[nodiscard]] base::Task<core::sync::SyncResult<ImportStats>> import_sync_chunk(const SyncChunk& chunk);

  [[nodiscard]] const std::string& machine_id() const { return machine_id_; }

 private:
  std::string machine_id_;
  std::shared_ptr<db::DatabaseManager> db_;
};

// The upload service's selection of the oldest unsynced rows of `type` (transcripts, ocr,
// accessibility, input; empty for the others), for checking its query plan.
[[nodiscard]] std::string_view unsynced_select_sql(core::sync::BlobType type);

// Where the cloud archive's metadata pass stands in one table: the last (timestamp, id) already
// in an uploaded chunk. The empty text sorts before every stored timestamp.
struct ArchiveCursor {
  std::string timestamp;
  std::int64_t id = 0;
};

struct ArchiveCursors {
  ArchiveCursor frames;  // with their OCR rows
  ArchiveCursor transcriptions;
  ArchiveCursor accessibility;
  ArchiveCursor ui_events;
};

struct ArchiveChunk {
  SyncChunk chunk;      // time_start and time_end over every row in it
  ArchiveCursors next;  // the cursors after this chunk's rows
  bool more = false;    // a table gave `limit` rows: the window may hold more
  // With `more`: every row before this time is in this chunk or an earlier one.
  std::optional<std::string> complete_until;
};

// The cloud archive's metadata chunk: at most `limit` rows of each table after its cursor and
// before `cutoff` (stored RFC 3339 text), recorded on this machine (rows imported from other
// devices are theirs to keep), each with a fresh sync id; frames carry the blob id of their
// archived media. None when no table has such a row. Paging by (timestamp, id) reaches every row
// once, however many share a timestamp. Database errors unchanged.
[[nodiscard]] base::Task<base::Result<std::optional<ArchiveChunk>>> collect_archive_chunk(
    db::DatabaseManager& db, std::string machine_id, ArchiveCursors from, std::string cutoff, std::int64_t limit);

}  // namespace glimmerbox::engine::sync
