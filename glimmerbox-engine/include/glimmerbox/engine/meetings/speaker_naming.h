#pragma once
// Naming speakers after the user (log target "glimmerbox_engine::calendar_speaker_id"). The
// voice heard most often on the user's own input devices is, in practice, the user: a minute
// after the engine starts, and every two minutes after that, the unnamed speaker with the most
// input-device transcriptions (at least 10, all time, hallucinations excluded) gets the user's
// name. Each pass names at most one speaker; later passes find the next one.
//
// Thread safety: free functions; one task per engine runs the loop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/base/task.h"
#include "glimmerbox/base/time_source.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::meetings {

inline constexpr std::uint32_t kDominantSpeakerMinTranscriptions = 10;

// Whether a user's name can name speakers: present and not blank.
[[nodiscard]] bool usable_user_name(const std::optional<std::string>& name);

// One pass: the speaker named, or none (nothing to name, or a failure, both logged).
base::Task<std::optional<std::int64_t>> name_dominant_input_speaker(db::DatabaseManager& db, std::string user_name);

// Waits `first_wait`, then runs a pass every `interval` on `clock` until cancelled.
base::Task<void> auto_identify_dominant_speaker(std::shared_ptr<db::DatabaseManager> db, std::string user_name,
                                                std::shared_ptr<base::TimeSource> clock = base::system_time_source(),
                                                std::chrono::milliseconds first_wait = std::chrono::seconds(60),
                                                std::chrono::milliseconds interval = std::chrono::seconds(120));

}  // namespace glimmerbox::engine::meetings
