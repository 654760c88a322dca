#pragma once
// The transcripts of one chunk read as the timeline reads its audio entries, for operations
// that hand what they wrote to the deletion feed (a chunk's transcript replaced).

#include <cstdint>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/deletion.h"

namespace glimmerbox::db::detail {

// On `c`, inside the caller's transaction; in row order. A row whose required values do not
// read is left out, as the timeline leaves it out.
[[nodiscard]] base::Result<std::vector<ReplacementTranscription>> timeline_audio_of_chunk(Connection& c,
                                                                                         std::int64_t audio_chunk_id);

}  // namespace glimmerbox::db::detail
