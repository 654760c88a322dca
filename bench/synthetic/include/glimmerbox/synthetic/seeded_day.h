#pragma once
// A recorded day that ends now, with real media behind its frames, for the interface's
// end-to-end tests and the timeline benchmark: the current local day from midnight to a few
// seconds ago, frames of about ten applications on two monitors, transcripts, the newest frames
// as JPEG snapshots of their own text (rendered by ImageMagick, each word where its OCR box
// says) and the older ones pointing into one H.265 video chunk made by ffmpeg.
//
// Frames go through the write queue like captured ones; the older ones are then repointed to
// the video chunk as compaction does. generate_seeded_day() may be called from any task of a
// runtime; the database must outlive it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/synthetic/content_source.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::synthetic {

struct SeededDayOptions {
  std::uint64_t frames = 600;        // frames of the day
  std::uint64_t snapshots = 300;     // the newest frames that are JPEG snapshots; the rest are video
  std::uint64_t transcriptions = 40;
  std::filesystem::path media_dir;   // receives snapshots/ and the video chunk; inside the data folder
  base::Timestamp end;               // the last frame's time (normally now)
  std::chrono::seconds day_start_offset{0};  // local midnight of `end`'s day, as seconds before `end`
  ContentOptions content;            // Chinese share 0: the snapshots are rendered with a Latin font
};

struct SeededDaySummary {
  std::uint64_t frames = 0;
  std::uint64_t snapshots = 0;
  std::uint64_t video_frames = 0;
  std::uint64_t transcriptions = 0;
  std::string first;         // RFC 3339 of the oldest frame
  std::string last;          // and of the newest
  std::int64_t last_frame_id = 0;
  std::string last_frame_word;  // a word of the newest frame's text
  std::string video_path;

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frames", &SeededDaySummary::frames), base::json_field("snapshots", &SeededDaySummary::snapshots),
      base::json_field("video_frames", &SeededDaySummary::video_frames),
      base::json_field("transcriptions", &SeededDaySummary::transcriptions),
      base::json_field("first", &SeededDaySummary::first), base::json_field("last", &SeededDaySummary::last),
      base::json_field("last_frame_id", &SeededDaySummary::last_frame_id),
      base::json_field("last_frame_word", &SeededDaySummary::last_frame_word),
      base::json_field("video_path", &SeededDaySummary::video_path));
};

// Local midnight before `at`, as the time since it (the day the interface calls "today").
[[nodiscard]] std::chrono::seconds since_local_midnight(base::Timestamp at);

[[nodiscard]] base::Task<base::Result<SeededDaySummary>> generate_seeded_day(db::DatabaseManager& db,
                                                                             SeededDayOptions options);

}  // namespace glimmerbox::synthetic

// Compiled once, in seeded_day.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::synthetic::SeededDaySummary>;
