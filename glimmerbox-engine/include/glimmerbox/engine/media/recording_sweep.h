#pragma once
// What a killed run leaves of its recordings, settled at the next start: media files that no
// row names because the process died while an encoder wrote them or before their row was
// committed. Log target "glimmerbox_engine::recording_sweep".
//
// Only files last modified before `written_before` (the start of this engine, whose own
// encoders may already be writing) and named as our encoders name them are looked at:
//   - audio chunks in <data folder>/data/, "<device> (input|output)_<YYYY-MM-DD_HH-MM-SS>[_n].mp4",
//     and the same with the encoder's temporary suffix: one that ffprobe reads a duration of is
//     whole and is recovered (given its own name and an audio chunk row with the time in its
//     name, so that transcription picks it up like any other chunk); one it cannot read is
//     half-written and removed, and the loss is logged; one whose segment is still kept raw in
//     unencoded-audio/ (a run killed while it stored that segment) is removed too, since the
//     receiver stores the kept copy again;
//   - snapshot compaction chunks "compact_*.mp4" (and their temporary names) in the day folders:
//     removed, since frames are repointed only after a chunk's row exists, so their snapshots
//     are still there;
//   - imported videos "<device>_<YYYY-MM-DDTHH-MM-SS>_<16 hex digits>.mp4" in <data folder>/data/:
//     removed, since an import whose rows were not committed failed for its caller.
// A file counts as named by a row when an audio or video chunk's path has its place below the
// media folder (rows keep the absolute paths of the folder they were written in).

#include <cstddef>
#include <filesystem>
#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::media {

struct RecordingSweepOutcome {
  std::size_t audio_recovered = 0;  // whole audio chunks given a row
  std::size_t audio_removed = 0;    // half-written audio chunks removed
  std::size_t video_removed = 0;    // compaction chunks and imported videos removed
};

// Settles the leftovers of `data_dir` as described above. Reads the file system, runs ffprobe
// and writes the database on the blocking pool. A file that cannot be removed or recovered is
// logged and skipped; an error reading the database ends the sweep before anything changes.
[[nodiscard]] base::Task<base::Result<RecordingSweepOutcome>> sweep_leftover_recordings(
    std::shared_ptr<db::DatabaseManager> db, std::filesystem::path data_dir,
    std::filesystem::file_time_type written_before);

}  // namespace glimmerbox::engine::media
