#pragma once
// The hot frame cache: a summary of the current UTC day's frames and the audio entries around
// them, kept in memory so that the frame stream can send recent frames without querying the
// database. It is filled once from the database at engine start (the last 24 hours, in the
// background) and then by every frame the capture loop stores; the first push of a new UTC day
// (frame or audio) empties it. Readers copy ranges out, subscribe to the broadcasts of new
// frames and new audio entries, and may wait for the initial fill.
//
// Thread safety: shared through std::shared_ptr and safe to use from any thread or task. The
// day, the frame map, the audio map and the coverage start each sit behind their own
// reader-writer lock; a lock is held only for a map operation, never across a suspension, and
// they are always taken in the order day, frames, audio, coverage, so pushes from several
// monitors, the audio feed and readers never deadlock. The broadcasts never wait for their
// subscribers: each keeps the newest 256 items and tells a subscriber that fell further behind
// how many it missed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/base/watch.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/db/timeline_types.h"
#include "glimmerbox/engine/capture/paired_capture_result.h"
#include "glimmerbox/screen/capture_signals.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::capture {

// One cached frame. A live frame comes from a capture; a warmed one from the database.
struct HotFrame {
  std::int64_t frame_id = 0;
  base::Timestamp timestamp{};    // capture time (UTC)
  std::int64_t offset_index = 0;  // 0 for a live frame
  double fps = 0.033;             // the video chunk's rate; 0.033 without a chunk
  std::string text;               // the first 200 characters of the frame's text; empty when none
  std::string app_name;           // empty when unknown
  std::string window_name;        // empty when unknown
  std::string device_name;        // the monitor ("monitor_<id>")
  std::string video_path;         // the video chunk's file, else the JPEG snapshot
  std::optional<std::string> browser_url;
  std::optional<std::string> machine_id;  // absent for live frames
  std::string capture_trigger;            // the trigger's name; empty for warmed frames

  friend bool operator==(const HotFrame&, const HotFrame&) = default;
};

// One cached audio entry: the time-series audio record and the time it is filed under (the
// time of the frame it was attached to, or the transcription's time for live entries).
struct HotAudioEntry {
  base::Timestamp timestamp{};
  db::AudioEntry audio;

  friend bool operator==(const HotAudioEntry&, const HotAudioEntry&) = default;
};

class HotFrameCache {
 public:
  static constexpr std::size_t kBroadcastCapacity = 256;
  static constexpr std::size_t kPreviewChars = 200;                 // characters, not bytes
  static constexpr std::chrono::seconds kAudioWindow{60};           // audio_around: how far back
  static constexpr std::chrono::hours kWarmSpan{24};                // warm_from_db loads this much
  static constexpr double kSnapshotFps = 0.033;                     // a frame without a video chunk

  // The UTC clock: tests drive the day rollover with a fake one.
  using Now = std::function<base::Timestamp()>;

  // An empty cache holding the current UTC day, not yet warm, no coverage. `now` defaults to
  // the system clock.
  static std::shared_ptr<HotFrameCache> create(Now now = {});
  explicit HotFrameCache(Now now = {});
  HotFrameCache(const HotFrameCache&) = delete;
  HotFrameCache& operator=(const HotFrameCache&) = delete;

  // ---- writers

  // Adds the frame the capture loop just stored (after the day rollover, when due) and sends it
  // to the frame subscribers. A frame with the same (timestamp, frame id) is replaced. Never
  // fails.
  void push(const std::string& device_name, const PairedCaptureResult& result, const screen::CaptureTrigger& trigger);

  // Adds a transcription under entry.timestamp (after the day rollover, when due), appended to
  // the entries already filed under that time, and sends it to the audio subscribers. An entry
  // equal to one already filed under that time is there already (a transcript that replaced
  // others, told by the delete and by the transcription feed): it is neither added nor sent.
  void push_audio(HotAudioEntry entry);

  // Where a cached frame's image lives after snapshot compaction moved it into a video chunk.
  struct FrameRelocation {
    std::int64_t frame_id = 0;
    std::string video_path;  // the chunk file
    std::int64_t offset_index = 0;
    double fps = 0;
  };
  // Points the cached frames among `moved` at their chunk; frames not cached are ignored.
  void relocate_frames(std::span<const FrameRelocation> moved);

  // Removes the frames and audio entries (audio by chunk and start) that a delete removed
  // from the database, and keeps them out from now on: a capture stored just before the
  // delete, or the warm-up's read, may reach the cache after this call. Only the last 24
  // hours' records are kept out (older ones never arrive), until the day rolls over.
  // A transcript written in the place of deleted ones (removed.replacements, a chunk
  // transcribed again) takes their place: filed under each time that held one of them (under
  // its own time when none was cached and it is of the current day), sent to the audio
  // subscribers, and let in later with its own text where the old ones are kept out.
  void forget(const db::DeletedRecords& removed);
  // Empties the cache and keeps its coverage at none (the database was locked away, so the
  // frame stream finds nothing here to answer with).
  void clear();

  // The initial fill: the frames and audio entries of the last 24 hours from the database
  // (newest 10000 of each, frames of the system's own windows left out). A failed load leaves
  // the cache empty and logs a warning. Marks the cache warm in every case. Run it once, as a
  // background task, at engine start.
  static base::Task<void> warm_from_db(std::shared_ptr<HotFrameCache> cache, std::shared_ptr<db::DatabaseManager> db);

  // ---- readers

  // Whether the initial fill has ended.
  [[nodiscard]] bool is_warm() const;
  // Returns at once when warm; otherwise waits up to `timeout` for the end of the initial fill,
  // logging "hot_frame_cache: wait_warm timed out after <n>s" when it passes. True when warm.
  [[nodiscard]] base::Task<bool> wait_warm(base::Clock::duration timeout);

  // True when `t` falls on the UTC day of the year the cache holds and in the current UTC
  // year. Never waits for anything but the day's lock.
  [[nodiscard]] bool is_current_day(base::Timestamp t) const;
  // The day of the year (1..366) the cache holds.
  [[nodiscard]] std::uint32_t current_day() const;
  // The earliest time from which the cache is complete: the start of the warm-up window once
  // it loaded at least one frame, else the earliest live frame; none after a rollover.
  [[nodiscard]] std::optional<base::Timestamp> coverage_start() const;
  [[nodiscard]] std::size_t frame_count() const;

  // Copies of the frames with start <= timestamp <= end, ordered by (timestamp, frame id).
  [[nodiscard]] std::vector<HotFrame> frames_between(base::Timestamp start, base::Timestamp end) const;

  // The audio entries filed from t - 60 s to t, both included, in time order (entries under one
  // time in the order they were added): the audio that had begun by the frame's time. Audio that
  // began after the frame is not the frame's: the caption strip dates an entry by the earliest
  // frame that carries it, so a frame up to a minute before the speech would show it as said a
  // minute early and no longer while it is said.
  [[nodiscard]] std::vector<db::AudioEntry> audio_around(base::Timestamp t) const;

  // The frames of [start, end] each with its audio_around(), read under the frame lock and then
  // the audio lock, so the pairs are consistent with each other.
  struct FrameWithAudio {
    HotFrame frame;
    std::vector<db::AudioEntry> audio;
  };
  [[nodiscard]] std::vector<FrameWithAudio> frames_with_audio_between(base::Timestamp start,
                                                                     base::Timestamp end) const;

  // Every frame pushed after this call (live frames only; the warm-up does not broadcast).
  [[nodiscard]] base::BroadcastReceiver<HotFrame> subscribe_frames() const { return frame_sender_.subscribe(); }
  // Every audio entry pushed after this call.
  [[nodiscard]] base::BroadcastReceiver<HotAudioEntry> subscribe_audio() const { return audio_sender_.subscribe(); }

  // The frame summary a capture yields: text cut to 200 characters, missing names empty.
  [[nodiscard]] static HotFrame live_frame(const std::string& device_name, const PairedCaptureResult& result,
                                           const screen::CaptureTrigger& trigger);

 private:
  using FrameKey = std::pair<base::Timestamp, std::int64_t>;  // (timestamp, frame id)

  // Empties everything when the clock's UTC day of the year differs from the stored one.
  void roll_over_if_new_day();
  // Empties the frames, the audio entries and the coverage, each under its own lock in order.
  void empty_maps();
  std::vector<db::AudioEntry> audio_around_locked(base::Timestamp t) const;  // audio lock held

  Now now_;
  base::BroadcastSender<HotFrame> frame_sender_{kBroadcastCapacity};
  base::BroadcastSender<HotAudioEntry> audio_sender_{kBroadcastCapacity};
  base::WatchSender<bool> warm_{false};

  mutable std::shared_mutex day_mutex_;
  std::uint32_t current_day_ = 0;  // day of the year, 1..366
  mutable std::shared_mutex frames_mutex_;
  std::map<FrameKey, HotFrame> frames_;
  mutable std::shared_mutex audio_mutex_;
  std::map<base::Timestamp, std::vector<HotAudioEntry>> audio_;
  mutable std::shared_mutex coverage_mutex_;
  std::optional<base::Timestamp> coverage_start_;
  // What forget() removed and keeps out: frame ids (never reused) and transcriptions by chunk
  // and start, each with the text that replaced it there, if any, which is let in. Taken after
  // the frame or audio lock, never while holding another; emptied at the day's rollover.
  using TranscriptionKey = std::pair<std::int64_t, std::optional<double>>;
  mutable std::mutex forgotten_mutex_;
  std::set<std::int64_t> forgotten_frames_;
  std::map<TranscriptionKey, std::optional<std::string>> forgotten_audio_;
  bool is_forgotten_frame(std::int64_t frame_id) const;
  bool is_forgotten_audio(const db::AudioEntry& audio) const;
};

// The UTC day of the year (1..366) of `t`.
std::uint32_t utc_day_of_year(base::Timestamp t);

// `text` cut to its first `max_chars` UTF-8 characters (a byte that does not start a valid
// sequence counts as one character).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace glimmerbox::engine::capture
