#pragma once
// Snapshot compaction: the background task that folds JPEG snapshots older than 10 minutes
// into H.265 video chunks, one capture device at a time, and points their frames at the chunk.
// Log target "glimmerbox_engine::snapshot_compaction".
//
// Chunk files: "compact_<device>_<unix ms>.mp4" in the folder of the batch's first snapshot;
// fragmented MP4 (frag_keyframe+empty_moov+default_base_moof) holding one HEVC stream from
// libx265 (tag hvc1, yuv420p, no B-frames, preset ultrafast, CRF from the video quality, key
// frames as keyframe_spacing says), the snapshots' size rounded down to even numbers, no audio. Frame k of a chunk (its
// `offset_index`) is the (k+1)-th picture, shown at k / fps seconds; the chunk row's `fps`
// and the frames' (`video_chunk_id`, `offset_index`) are the only index.
//
// A batch repoints frames and deletes their JPEG files only after the encoder exited with
// success and ffprobe counted, in the finished chunk, one HEVC picture for every frame
// written; anything less leaves every row and file as it was (the chunk is removed). The
// encoder runs at idle priority with a deadline, its outputs drained while it is fed.
// Snapshot paths are checked against the data folder before they are read or deleted; frames
// whose paths lie outside it are left as they are, and the pass goes on after them (a cursor
// into the selection's order), so rows it cannot compact never make it select them again and
// again: with nothing left to do, the worker wakes once per poll interval.
//
// One worker task; one batch at a time; not meant to run twice against one database.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/compaction_queries.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::media {

// How far apart compaction puts the key frames of a device's next chunk. A picture is cut from a
// chunk by decoding it from the key frame before the picture, so the decoding time of the
// frames between key frames bounds a cut's. Measured with ffmpeg on one core: a frame costs
// about a nanosecond per pixel whatever it shows (2 ms at full HD, 8 ms at 4K) and 0.14 µs per
// byte of it (a full-HD screen of changing text, 93 KB a frame: 15 ms). A chunk of screens
// that barely change (a few kilobytes a frame) is cheap to decode and one key frame per
// 100-frame chunk at full HD keeps its last frame within the budget, where more key frames
// would take most of its space (every 30 frames: nearly three times the bytes); one of screens
// that change all over has nearly a key frame's bytes in every frame, where a key frame every
// 16 frames costs about 1 % of its space and spares a cut most of its decoding. The bytes a
// frame of the device's newest compacted chunk took (its file's size over the frames that
// point into it, read again for each batch) and the batch's picture size set the spacing, so
// that the frames from a key frame to the last it starts decode within `decode_budget`.
//
// 250 ms: a cut's process and its one JPEG add about 0.15 s, and a machine busy with other
// work about doubles both, which keeps an uncached picture under a second.
inline constexpr std::chrono::nanoseconds kKeyframeDecodeBudget = std::chrono::milliseconds(250);
inline constexpr double kDecodeNanosPerPixel = 1.0;
inline constexpr double kDecodeNanosPerByte = 140.0;
// Bytes per pixel of a frame of a screen that changes all over (93 KB at full HD): what a device
// without a compacted chunk that can be measured is spaced for, a few hundred kilobytes more,
// once, where the screen barely changes.
inline constexpr double kChangingBytesPerPixel = 0.045;
inline constexpr std::int64_t kFewestKeyframeFrames = 10;  // spacing never below this
inline constexpr std::int64_t kMostKeyframeFrames = 250;   // the encoder's own default: none asked for
// Frames from one key frame to the next in a chunk of `pixels`-pixel pictures after a chunk whose
// frames took `bytes_per_frame` each (none: unmeasured), kFewestKeyframeFrames to
// kMostKeyframeFrames.
std::int64_t keyframe_spacing(std::optional<double> bytes_per_frame, std::int64_t pixels,
                              std::chrono::nanoseconds decode_budget = kKeyframeDecodeBudget);

// The machine's thermal pressure, in rising order.
enum class ThermalState { kNominal, kFair, kSerious, kCritical };

// What compaction reads of the power state at the start of each cycle.
struct CompactionPower {
  bool on_ac = true;
  ThermalState thermal = ThermalState::kNominal;
};

// One frame a batch wrote into a chunk.
struct CompactedFrame {
  std::string chunk_path;  // as stored in video_chunks.file_path
  std::int64_t frame_id = 0;
  std::int64_t offset_index = 0;
  double fps = 0;
  friend bool operator==(const CompactedFrame&, const CompactedFrame&) = default;
};

struct CompactionOptions {
  std::filesystem::path data_dir;  // snapshots outside it are never read or deleted
  std::string video_quality;       // the "videoQuality" setting
  // Read at the start of each cycle; unset means mains power, nominal.
  std::function<CompactionPower()> power;
  // Told which frames now live in a chunk (the hot frame cache's update); may be unset.
  std::function<void(std::span<const CompactedFrame>)> on_compacted;
  std::chrono::milliseconds frame_pause{50};   // after each frame written to the encoder
  std::chrono::milliseconds group_pause{10};   // after each repointed group of frames
  std::chrono::milliseconds start_delay{60000};
  std::chrono::milliseconds min_age{600000};   // snapshots younger than this wait
  std::chrono::milliseconds poll{300000};
  std::chrono::milliseconds backlog_pause{5000};
  // While a backlog is worked off, the pause after a cycle is also at least this many times
  // the cycle's own duration: on a large database, where selecting the candidates alone takes
  // seconds, compaction then keeps to a bounded share of the machine instead of selecting
  // again every few seconds.
  unsigned backlog_rest_factor = 4;
  // And long enough that the process's CPU time over the cycle (its reaped children, the
  // encoders, included), spread over the cycle and the pause, stays within this share of one
  // core: a first start on months of old frames works them off in the background without any
  // minute of it weighing on the machine, whatever the cycle's time was spent waiting on.
  double backlog_cpu_share = 0.08;
  // The encoder and its check run at idle priority; benchmarks on a busy machine turn it off
  // to measure the work rather than the machine's other load.
  bool idle_priority = true;
  std::chrono::milliseconds frame_write_timeout{60000};  // one JPEG into the encoder
  std::chrono::milliseconds finish_timeout{300000};      // encoder exit after its input ends
  // The decoding time from one key frame to the last frame it starts (keyframe_spacing).
  std::chrono::nanoseconds keyframe_decode_budget = kKeyframeDecodeBudget;
};

// "low" "32", "high" "18", "max" "14", anything else (case-sensitive) "23".
std::string video_quality_to_crf(std::string_view quality);

// The shortest decimal text that reads back as `fps`, without exponent: "0.5", "2", "30".
std::string fps_text(double fps);

// The frame rate of a batch of `count` frames whose first and last stored timestamps are
// given: 0.5 below 2 frames; else count / span, span being the whole seconds between them
// (1 when below 2; a text that does not parse counts as `now`), clamped to 0.1..30.
double batch_fps(std::size_t count, std::string_view first_timestamp, std::string_view last_timestamp);

// Frames per chunk and the pause that replaces the usual one after a cycle.
struct CompactionThrottle {
  std::size_t batch_size = 100;
  std::optional<std::chrono::milliseconds> pause;
};
CompactionThrottle compaction_throttle(ThermalState thermal);

// The pause after a cycle that found a full selection (a backlog), took `cycle_time` and cost
// the process `cycle_cpu` of CPU time: the longest of backlog_pause, backlog_rest_factor times
// the cycle's duration, and what keeps the cycle's CPU within backlog_cpu_share of one core
// over the cycle and the pause (none when the share is 0).
std::chrono::milliseconds backlog_pause_after(std::chrono::steady_clock::duration cycle_time,
                                              std::chrono::nanoseconds cycle_cpu, const CompactionOptions& options);

// CPU time of this process so far, its threads and the children it has reaped.
std::chrono::nanoseconds process_cpu_time();

// The frame ids of a batch, in order.
std::vector<std::int64_t> collect_compaction_frame_ids(std::span<const db::CompactionCandidate> batch);

// Encodes `frames` (one device's candidates, oldest first) into one chunk. Nothing when no
// chunk was made (empty slice, no readable snapshot, nothing written); otherwise one
// CompactedFrame per frame written. Errors end the batch: "snapshot has no parent dir",
// "ffmpeg not found", the start error, "ffmpeg did not produce output file", "ffmpeg produced
// empty MP4", "ffmpeg failed: <status>", "chunk check failed: <reason>", the write queue's
// error.
[[nodiscard]] base::Task<base::Result<std::optional<std::vector<CompactedFrame>>>> compact_snapshot_batch(
    std::shared_ptr<db::DatabaseManager> db, std::string device_name, std::vector<db::CompactionCandidate> frames,
    const CompactionOptions& options);

// What one cycle did, and where the next one goes on.
struct CompactionPass {
  std::size_t selected = 0;  // rows its selections returned
  // Of them, frames left as they are because their snapshots lie outside the data folder (a
  // data folder moved or copied since, whose files are not found below the current one):
  // they are neither read nor deleted, and keep their paths for when the files come back.
  std::size_t left_alone = 0;
  // Set when the cycle stopped at a full selection in which it had work: the next cycle goes
  // on after this row. Unset: the selection reached the end, the next cycle starts over.
  std::optional<db::CompactionCursor> resume;
};

// One cycle: selects the candidates older than min_age (after `from`, when given), leaves
// alone those outside the data folder, compacts each device's list in slices of `batch_size`
// and reports compacted frames through on_compacted. A full selection holding nothing but
// frames left alone is followed by the next one at once, so rows that cannot be compacted
// never hold the pass back. The selection's error fails the cycle.
[[nodiscard]] base::Task<base::Result<CompactionPass>> run_compaction_cycle(
    std::shared_ptr<db::DatabaseManager> db, std::size_t batch_size, const CompactionOptions& options,
    std::optional<db::CompactionCursor> from = std::nullopt);

// The worker: waits start_delay, then runs cycles while on mains power, pausing between them
// (backlog_pause_after while a cycle stopped at a full selection and left a cursor, else
// poll), until its task is cancelled (the engine's shutdown).
base::Task<void> run_snapshot_compaction_worker(std::shared_ptr<db::DatabaseManager> db, CompactionOptions options);

}  // namespace glimmerbox::engine::media
