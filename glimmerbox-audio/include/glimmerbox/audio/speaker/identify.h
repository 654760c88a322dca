#pragma once
// One speaker for a batch of reconciled audio: the batch is cut into speaker segments, and the
// embedding of its longest segment is identified against the database's speakers (matched, or
// created as a new unnamed speaker).

#include <cstdint>
#include <optional>
#include <vector>

#include "glimmerbox/base/task.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::audio {

struct SegmentationManager;

// The id of the batch's speaker, or nullopt when there is no segment with an embedding or
// anything fails (logged at debug, never an error). Segmentation runs on the blocking pool;
// `db` and `segmentation` must outlive the task.
[[nodiscard]] base::Task<std::optional<std::int64_t>> reconciliation_match_speaker(
    db::DatabaseManager& db, std::vector<float> samples, std::uint32_t sample_rate,
    const SegmentationManager& segmentation);

}  // namespace glimmerbox::audio
