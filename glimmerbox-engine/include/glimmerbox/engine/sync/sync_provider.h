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
#include <string>
#include <vector>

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

}  // namespace glimmerbox::engine::sync
