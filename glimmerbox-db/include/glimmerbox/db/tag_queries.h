#pragma once
// Tagging a frame or an audio chunk: tag names are created on first use and linked to the
// item. Runs in one immediate transaction, so it waits for and excludes the write queue's
// batches and other write transactions; callable from any task.

#include <cstdint>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/search_types.h"

namespace glimmerbox::db {

class DatabaseManager;

// Links each name of `tags` (created when missing) to the frame (kVision) or audio chunk
// (kAudio) `id`. Names are used as given (no trimming, case kept: "Work" and "work" are two
// tags); a name repeated in the list, or already linked, is linked once. An id naming no such
// item fails with SQLite's foreign-key error. On any failure nothing is written, new tags
// included.
[[nodiscard]] base::Task<base::Result<void>> add_tags(DatabaseManager& db, std::int64_t id,
                                                      TagContentType content_type, std::vector<std::string> tags);

}  // namespace glimmerbox::db
