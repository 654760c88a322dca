#pragma once
// The central audio receiver: one task for all devices. For each segment, in arrival order, it
// stores the audio at once (resampled to 16 kHz, written as a chunk file, recorded as an
// `audio_chunks` row through the write queue with up to three attempts) and then hands it to
// speech-to-text, or, in batch mode during an audio session, defers it for a later batch pass.
// Because the row exists before any transcription, the audio is on the timeline even when
// transcription is deferred, slow, disabled or fails.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/metrics.h"
#include "glimmerbox/audio/record_loop.h"
#include "glimmerbox/audio/speech.h"
#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/core/recording_writes.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::audio {

// What decides whether transcription waits (the meeting detector). Thread-safe.
class AudioSessionGate {
 public:
  virtual ~AudioSessionGate() = default;
  // Audible sound was captured on a device of this direction.
  virtual void record_audio_activity(DeviceType type) = 0;
  virtual bool is_in_meeting_or_output_active() = 0;
  // Expires ended sessions; may wait for the detector's lock.
  virtual base::Task<void> refresh_meeting_state() = 0;
};

// The stop of the manager as the receiver sees it. Once `stopping` is set, the segments still on
// the channel are stored with each encode given at most `encode_limit`; when an encode fails or
// takes longer (a hung encoder), that segment and every one after it are kept raw
// (unencoded_segments.h) for the next start rather than dropped, and not transcribed now.
// `handled` counts finished segments, so the stop can tell a slow receiver from a stuck one.
// Segments taken after `raw_after` (a steady-clock time) are kept raw at once: a stop that has
// to end by then keeps its recording without waiting for the encoder.
struct ReceiverDrain {
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> handled{0};
  std::chrono::milliseconds encode_limit{30000};
  std::atomic<std::chrono::steady_clock::rep> raw_after{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  [[nodiscard]] bool past_raw_after() const {
    return std::chrono::steady_clock::now().time_since_epoch().count() >= raw_after.load();
  }
};

struct ReceiverContext {
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<AudioMetrics> metrics;
  std::filesystem::path output_folder;
  FfmpegRun ffmpeg;
  // While the disk of the output folder is nearly full, segments are dropped (and the loss
  // logged) instead of failing to encode one after the other. Null: never low.
  std::shared_ptr<const base::DiskSpaceWatch> disk_space;
  // Told of every chunk write into output_folder; may be empty.
  std::shared_ptr<core::RecordingWriteWatch> write_watch;
  // Null: nothing is transcribed now (engine disabled).
  std::shared_ptr<TranscriptionSession> session;
  bool batch_mode = true;
  std::shared_ptr<AudioSessionGate> gate;  // null: never defer
  // Transcribes the chunks still without transcription; returns how many. Null: none.
  std::function<base::Task<std::uint64_t>()> batch_pass;
  std::chrono::seconds deferral_cap{600};
  std::chrono::milliseconds insert_retry_pause{500};  // doubled after the second failure
  std::shared_ptr<ReceiverDrain> drain;               // null: never stopped on purpose
  // Called after each segment was persisted, with the chunk file when both file and row were
  // written: for figures and tests.
  std::function<void(const AudioInput&, const std::optional<std::filesystem::path>& stored)> on_persisted;
};

// First stores the segments kept raw by an earlier stop (oldest first; each file is removed once
// its chunk and row exist), then runs until every sender of the channel is gone and it is
// drained; errors never end it. The receiving end is shared so that a task started again after
// a failure reads on from the same channel (the recording tasks keep their senders).
[[nodiscard]] base::Task<void> central_audio_receiver(std::shared_ptr<AudioReceiver> receiver, ReceiverContext context);

}  // namespace glimmerbox::audio
