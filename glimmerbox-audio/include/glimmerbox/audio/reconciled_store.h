#pragma once
// The store step of reconciliation: a reconciled group's transcript goes onto its primary
// chunk, its pending file is forgotten, the callback hears of it, and the secondary chunks,
// whose audio the primary's text now covers, are deleted with their files.
//
// The replace and the batch delete are two transactions. A failed replace stops everything
// (the pending file stays for the next pass); a failed batch delete is logged and the step goes
// on. Secondary files are deleted only when they lie inside the data folder (paths come from
// database rows), never `cloud://` paths, and not at all without a data folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "glimmerbox/audio/pending_transcription.h"
#include "glimmerbox/audio/transcription_event.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::audio {

// Answers 1 + the number of secondary chunks, or the replace's error. `db` must outlive the
// task.
[[nodiscard]] base::Task<base::Result<std::uint64_t>> reconciliation_store_merged_transcription(
    db::DatabaseManager& db, PendingTranscription pending, std::vector<std::filesystem::path> secondary_files,
    std::shared_ptr<const TranscriptionCallback> callback, std::optional<std::filesystem::path> data_dir);

}  // namespace glimmerbox::audio
