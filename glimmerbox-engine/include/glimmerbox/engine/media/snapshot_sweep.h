#pragma once
// Removing snapshot JPEGs that no frame row names: what a crash leaves between writing a
// snapshot and committing its frame, or between compaction repointing frames and deleting
// their snapshots. Nothing else ever removes them. Log target
// "glimmerbox_engine::snapshot_sweep".
//
// A file goes only when all of these hold, so that no file in use can go:
//   - it is a regular file named exactly as the snapshot writer names one,
//     <data folder>/data/<YYYY-MM-DD>/<unix ms>_m<monitor id>.jpg, the day being that of the
//     milliseconds (other files in the folder are the user's or other components');
//   - the time in its name lies before the newest frame's timestamp: a snapshot whose row is
//     still waiting in the write queue is newer than every committed frame;
//   - it was last modified before `written_before` (the start of the engine): the capture of
//     this engine may already be writing snapshots while the sweep runs;
//   - no frame's snapshot path names its place below the media folder. Places are compared,
//     not whole paths, because rows keep the absolute paths of the folder they were written in
//     and the data folder may have moved since (see local_media_path.h).

#include <cstddef>
#include <filesystem>
#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::media {

// Removes the leftover snapshots of `data_dir` as described above and returns how many went;
// logs the number. Reads the file system and the database on the blocking pool. Files that
// cannot be removed are logged and skipped; errors of the database end the sweep before
// anything is removed.
[[nodiscard]] base::Task<base::Result<std::size_t>> remove_orphan_snapshots(
    std::shared_ptr<db::DatabaseManager> db, std::filesystem::path data_dir,
    std::filesystem::file_time_type written_before);

}  // namespace glimmerbox::engine::media
