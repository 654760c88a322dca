#include "glimmerbox/audio/reconciled_store.h"

#include <system_error>

#include "data_path.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/deletion.h"

namespace glimmerbox::audio {

namespace fs = std::filesystem;

namespace {

const auto& reconciled_store_log() {
  static const auto l = base::logger("glimmerbox_audio::audio_manager::reconciliation");
  return l;
}

}  // namespace

base::Task<base::Result<std::uint64_t>> reconciliation_store_merged_transcription(
    db::DatabaseManager& db, PendingTranscription pending, std::vector<fs::path> secondary_files,
    std::shared_ptr<const TranscriptionCallback> callback, std::optional<fs::path> data_dir) {
  auto replaced = co_await db::replace_audio_transcription(db, pending.audio_chunk_id, pending.transcription,
                                                           pending.engine, pending.device, pending.is_input,
                                                           pending.timestamp, pending.duration_secs, pending.speaker_id);
  if (!replaced) co_return base::fail(replaced.error());

  if (data_dir) {
    co_await base::spawn_blocking([&] { remove_pending_transcription(*data_dir, pending.audio_chunk_id); });
  }
  if (callback && *callback) {
    (*callback)(TranscriptionEvent{0.0, pending.duration_secs, pending.speaker_id, pending.transcription,
                                   pending.device, pending.file_path, pending.audio_chunk_id, pending.duration_secs,
                                   base::to_unix_seconds(pending.timestamp), pending.is_input});
  }
  const std::uint64_t count = 1 + pending.secondary_chunk_ids.size();
  if (pending.secondary_chunk_ids.empty()) co_return count;

  const std::size_t ids = pending.secondary_chunk_ids.size();
  if (auto deleted = co_await db::delete_audio_chunk(db, std::move(pending.secondary_chunk_ids)); !deleted) {
    reconciled_store_log()->warn("reconciliation: failed to batch-delete {} merged chunks: {}", ids,
                               deleted.error().message);
  }
  co_await base::spawn_blocking([&] {
    for (const auto& file : secondary_files) {
      if (!data_dir || !path_inside_data_dir(file, *data_dir)) {
        reconciled_store_log()->warn("reconciliation: not deleting {:?}: outside the data folder", file.string());
        continue;
      }
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  });
  co_return count;
}

}  // namespace glimmerbox::audio
