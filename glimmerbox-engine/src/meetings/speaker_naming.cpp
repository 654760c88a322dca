#include "glimmerbox/engine/meetings/speaker_naming.h"

#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/speakers.h"

namespace glimmerbox::engine::meetings {

namespace {

const auto& speaker_naming_log() {
  static const auto l = base::logger("glimmerbox_engine::calendar_speaker_id");
  return l;
}

}  // namespace

bool usable_user_name(const std::optional<std::string>& name) {
  return name && name->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

base::Task<std::optional<std::int64_t>> name_dominant_input_speaker(db::DatabaseManager& db, std::string user_name) {
  auto finding = db::find_unnamed_input_speaker(db, kDominantSpeakerMinTranscriptions);
  auto found = co_await std::move(finding);
  if (!found) {
    speaker_naming_log()->debug("auto speaker identification: DB query failed: {}", found.error().message);
    co_return std::nullopt;
  }
  if (!*found) {
    speaker_naming_log()->debug("auto speaker identification: no dominant unnamed input speaker yet");
    co_return std::nullopt;
  }
  const std::int64_t id = **found;
  auto naming = db::update_speaker_name(db, id, user_name);
  auto named = co_await std::move(naming);
  if (!named) {
    speaker_naming_log()->warn("auto speaker identification: failed to name speaker {}: {}", id, named.error().message);
    co_return std::nullopt;
  }
  speaker_naming_log()->info("auto speaker identification: named dominant input speaker {} as '{}'", id, user_name);
  co_return id;
}

base::Task<void> auto_identify_dominant_speaker(std::shared_ptr<db::DatabaseManager> db, std::string user_name,
                                                std::shared_ptr<base::TimeSource> clock,
                                                std::chrono::milliseconds first_wait,
                                                std::chrono::milliseconds interval) {
  auto first = clock->sleep_for(first_wait);
  co_await std::move(first);
  for (;;) {
    auto naming = name_dominant_input_speaker(*db, user_name);
    (void)co_await std::move(naming);
    auto waiting = clock->sleep_for(interval);
    co_await std::move(waiting);
  }
}

}  // namespace glimmerbox::engine::meetings
