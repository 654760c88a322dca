#pragma once
// The audio pipeline as a whole: options, device registry, per-device recording tasks, the
// audio channel (1000 segments) and its central receiver, the loaded speech-to-text engine, the
// device monitor and the counters. Built once by the engine host and shared; start() and
// stop() are serialised by the caller (the host and the request handlers run them one at a
// time). Thread-safe otherwise.
//
// Neither create() nor start() waits on a model, a download or the sound server: with no
// server the manager runs, reports no device and its monitor keeps trying every cycle.
//
// Two central handlers serve every device: the audio receiver drains the audio channel (chunk
// files, rows, speech-to-text) and the new-transcript handler drains the transcription channel
// (the transcripts the engine's session sends). The device monitor supervises both: a handler
// task that ended while the manager runs (only a failure ends it) is started again on the same
// channel, so nothing queued for it is lost, until three monitor cycles with a restart fall
// within five minutes; then recovery stops until the next start, and the stop starts a dead
// new-transcript handler once more to store what waits for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "glimmerbox/audio/backend.h"
#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/device.h"
#include "glimmerbox/audio/metrics.h"
#include "glimmerbox/audio/receiver.h"
#include "glimmerbox/audio/record_loop.h"
#include "glimmerbox/audio/speech.h"
#include "glimmerbox/audio/transcription_event.h"
#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/core/recording_writes.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {
class Runtime;
}
namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::audio {

class DeviceManager;

// DEEPGRAM_API_KEY when it is set, not empty and valid UTF-8; else none.
[[nodiscard]] std::optional<std::string> default_deepgram_api_key();

struct AudioManagerOptions {
  RecordTimings timings;                               // segment length and the loop's limits
  std::optional<std::filesystem::path> output_path;    // chunk files; required
  // The free space of the chunk folder's disk: while it is low, segments are not stored. Null: never low.
  std::shared_ptr<const base::DiskSpaceWatch> disk_space;
  // Told of every chunk write, so a recordings folder that refuses them is said; may be empty.
  std::shared_ptr<core::RecordingWriteWatch> write_watch;
  TranscriptionEngineKind transcription_engine = TranscriptionEngineKind::kDisabled;
  // Needed by the Deepgram engine and realtime; by default the environment's.
  std::optional<std::string> deepgram_api_key = default_deepgram_api_key();
  // The product's cloud transcription: with its token no Deepgram key is needed, and realtime
  // streams go to its address (never to Deepgram's own host) with the token.
  std::optional<std::string> cloud_token;
  std::string cloud_websocket_url;
  // Realtime transcription: each device is also streamed, as it is captured, to `realtime`
  // (null: the Deepgram streaming service of the environment's endpoints with deepgram_api_key),
  // beside its segments.
  bool enable_realtime = false;
  RealtimeStreamer realtime;
  std::set<std::string> enabled_devices;               // device texts
  bool use_system_default_audio = true;
  // Hears of every transcript the new-transcript handler stores; may be null.
  std::shared_ptr<const TranscriptionCallback> transcription_callback;
  bool use_pii_removal = false;  // personal data is removed from transcripts before they are stored
  bool batch_mode = true;
  // The reconciliation timer also runs outside batch mode, so that chunks stored while the
  // speech models were still loading are transcribed once they are there.
  bool reconcile_always = false;
  std::shared_ptr<AudioSessionGate> meeting_detector;  // null: none
  FfmpegRun ffmpeg;
  std::chrono::milliseconds monitor_period{2000};      // pause between device-monitor cycles
  std::chrono::seconds reconciliation_period{120};
  // At stop, the longest one chunk's encode may take before the encoder counts as hung; its
  // segment and the ones after it are then kept raw for the next start.
  std::chrono::milliseconds stop_encode_limit{30000};
};

enum class AudioManagerStatus { kStopped, kRunning };

class AudioManager {
 public:
  // Checks the options ("Deepgram API key is required for Deepgram transcription engine" unless
  // a key or CUSTOM_DEEPGRAM_API_TOKEN is there; "Output path is required for audio manager";
  // "Deepgram API key is required for realtime transcription" on the same terms); when no device is
  // enabled, adds the current default input and output (none found: a warning, and the
  // manager records nothing until devices appear). Never blocks beyond the backend's own
  // connect deadline.
  [[nodiscard]] static base::Task<base::Result<std::shared_ptr<AudioManager>>> build(
      AudioManagerOptions options, std::shared_ptr<db::DatabaseManager> db, std::shared_ptr<AudioBackend> backend,
      base::Runtime& runtime, std::shared_ptr<TranscriptionLoader> loader = nullptr);
  ~AudioManager();

  // Loads the engine (none when disabled), starts the two central handlers, the
  // reconciliation timer (batch mode) and the device monitor, which starts the enabled devices. A failed
  // start undoes what it started and leaves the manager stopped.
  base::Task<base::Result<void>> start();
  // Stops the monitor, the timer, every device and its recording task, then lets the receiver
  // store every segment already recorded: it waits as long as the receiver makes progress, so
  // a slow machine loses nothing. Segments an encoder could not take in time are kept raw and
  // stored by the next start; only a receiver stuck past the limit is cancelled, and what it
  // left on the channel is kept raw too. Last the new-transcript handler stores what the
  // engine sent, under the same rule of progress. With `hand_off_by`, segments the receiver
  // comes to after that moment are kept raw without encoding, and the waits for the recording
  // tasks and the handlers end there too (what they leave is kept raw or logged as above), so
  // that the stop ends soon after it whatever the load.
  base::Task<void> stop(base::Deadline hand_off_by = base::kNoDeadline);

  [[nodiscard]] AudioManagerStatus status() const;
  [[nodiscard]] std::set<std::string> enabled_devices() const;
  [[nodiscard]] bool use_system_default_audio() const;
  [[nodiscard]] TranscriptionEngineKind current_engine() const;

  // Starts recording a device ("device {} not found" when absent); success when it records
  // already. Adds it to the enabled devices.
  base::Task<base::Result<void>> start_device(AudioDevice device);
  // Stops recording a device given by its text and removes it from the enabled devices.
  // "Device {} not found" when the text does not parse.
  base::Task<base::Result<void>> stop_device(std::string device_text);
  // Texts of devices whose recording task has ended.
  [[nodiscard]] std::vector<std::string> stale_recording_devices() const;
  base::Task<base::Result<void>> cleanup_stale_device(std::string device_text);

  // Devices recording now.
  [[nodiscard]] std::vector<AudioDevice> running_devices() const;
  [[nodiscard]] bool is_device_running(const AudioDevice& device) const;
  [[nodiscard]] const std::shared_ptr<AudioMetrics>& metrics() const;
  [[nodiscard]] DeviceManager& device_manager() const;
  [[nodiscard]] const std::shared_ptr<AudioBackend>& backend() const;

  // Hook for figures and tests: called after each segment was persisted (set before start()).
  void set_persist_observer(std::function<void(const AudioInput&, const std::optional<std::filesystem::path>& stored)> observer);

  struct Impl;  // in audio_manager.cpp

 private:
  explicit AudioManager(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace glimmerbox::audio
