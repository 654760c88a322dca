#include "glimmerbox/audio/receiver.h"

#include <cmath>
#include <vector>

#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/convert.h"
#include "glimmerbox/audio/resample.h"
#include "glimmerbox/audio/unencoded_segments.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/database_manager.h"

namespace glimmerbox::audio {
namespace {

const std::shared_ptr<spdlog::logger>& receiver_log() {
  static const auto l = base::logger("glimmerbox_audio::audio_manager::manager");
  return l;
}

constexpr float kInputActivity = 0.05f;
constexpr float kOutputActivity = 0.001f;
constexpr int kInsertAttempts = 3;

float segment_rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

struct Persisted {
  std::filesystem::path path;
  std::uint32_t rate = 0;
  // The segment at 16 kHz when it came at another rate: speech-to-text takes these samples
  // rather than resampling the segment a second time (the costliest step of a segment at rest).
  std::shared_ptr<const std::vector<float>> resampled;
};

// Resampling and encoding, on the blocking pool. A segment that cannot be resampled is stored
// at its own rate, so the file never claims a rate its samples do not have.
std::optional<Persisted> write_chunk(const AudioInput& input, const ReceiverContext& context, const FfmpegRun& run) {
  std::shared_ptr<std::vector<float>> resampled;
  std::span<const float> samples = *input.data;
  std::uint32_t rate = input.sample_rate;
  if (rate != kTargetSampleRate) {
    auto r = resample(samples, rate, input.silent);
    if (r) {
      resampled = std::make_shared<std::vector<float>>(std::move(*r));
      samples = *resampled;
      rate = kTargetSampleRate;
    } else {
      receiver_log()->error("failed to resample for early persist: {}", r.error().message);
    }
  }
  const auto when = base::from_unix_seconds(static_cast<std::int64_t>(input.capture_timestamp));
  auto path = audio_chunk_file_path(device_text(input.device), context.output_folder,
                                    when ? std::optional<base::Timestamp>(*when) : std::nullopt);
  const std::string writer = device_text(input.device);
  if (auto encoded = encode_audio_chunk(samples, rate, path, run, input.silent); !encoded) {
    // The encoder removed what it wrote; the segment, if it is kept for another try, gets a
    // file of its own then.
    receiver_log()->error("failed to persist audio before deferral: {}", encoded.error().message);
    if (context.write_watch) {
      context.write_watch->failed(core::RecordingWriteWatch::Kind::kAudio, writer, path.parent_path(),
                                  context.output_folder.parent_path());
    }
    return std::nullopt;
  }
  if (context.write_watch) context.write_watch->succeeded(core::RecordingWriteWatch::Kind::kAudio, writer);
  receiver_log()->debug("audio persisted to disk: {}", path.string());
  return Persisted{std::move(path), rate, std::move(resampled)};
}

std::optional<base::Timestamp> chunk_time(std::uint64_t capture_timestamp) {
  const auto when = base::from_unix_seconds(static_cast<std::int64_t>(capture_timestamp));
  if (!when) return std::nullopt;
  return *when;
}

base::Task<bool> insert_row(const ReceiverContext& context, const std::filesystem::path& path,
                            std::uint64_t capture_timestamp) {
  const std::optional<base::Timestamp> timestamp = chunk_time(capture_timestamp);
  auto pause = context.insert_retry_pause;
  for (int attempt = 1; attempt <= kInsertAttempts; ++attempt) {
    auto inserting = db::insert_audio_chunk(*context.db, path.string(), timestamp);
    auto id = co_await std::move(inserting);
    if (id) co_return true;
    receiver_log()->warn("failed to insert audio chunk into db (attempt {}/{}): {}", attempt, kInsertAttempts,
                id.error().message);
    if (attempt == kInsertAttempts) break;
    auto sleeping = base::sleep_for(pause);
    co_await std::move(sleeping);
    pause *= 2;
  }
  receiver_log()->error("audio chunk DB insert failed after 3 retries, data may be missing from timeline: {}", path.string());
  co_return false;
}

// A chunk file that is whole but whose row could not be written (a full disk, say): without its
// row nothing finds it, so the row is written again as soon as a segment can be stored, instead
// of waiting for the next start's sweep.
struct OwedRow {
  std::filesystem::path path;
  std::uint64_t capture_timestamp = 0;
};
// More than this many at once means the database is not coming back soon; the sweep of the next
// start still finds the files.
constexpr std::size_t kMaxOwedRows = 1024;

// What one receiver task carries from segment to segment.
struct ReceiverState {
  std::vector<OwedRow> owed_rows;  // oldest first
  // Segments dropped since the disk turned nearly full; 0 while it has room.
  std::uint64_t dropped_for_disk = 0;
  bool deferring = false;
  std::optional<std::chrono::steady_clock::time_point> deferral_started;
  // An encode failed while the manager stops: the rest is kept raw, not encoded one by one.
  bool keep_raw = false;
};

bool stopping(const ReceiverContext& context) { return context.drain && context.drain->stopping.load(); }

// Writes the rows owed (each once; those that fail again stay owed). A row that exists by now
// (the transcript handler makes one for a chunk it transcribed) is not written twice.
base::Task<void> write_owed_rows(const ReceiverContext& context, ReceiverState& state) {
  std::vector<OwedRow> still_owed;
  for (OwedRow& owed : state.owed_rows) {
    auto finding = db::get_audio_chunk_id_by_path(*context.db, owed.path.string());
    auto found = co_await std::move(finding);
    if (found && *found) continue;
    if (found) {
      auto inserting = db::insert_audio_chunk(*context.db, owed.path.string(), chunk_time(owed.capture_timestamp));
      if (auto id = co_await std::move(inserting); id) {
        receiver_log()->info("stored the row of audio chunk {}, whose first write had failed", owed.path.string());
        continue;
      }
    }
    still_owed.push_back(std::move(owed));
  }
  state.owed_rows = std::move(still_owed);
}

// Counts a segment as finished when its handling ends, however it ends.
struct HandledMark {
  ReceiverDrain* drain;
  ~HandledMark() {
    if (drain) drain->handled.fetch_add(1);
  }
};

// Stores one segment (chunk file and row) and hands it on to speech-to-text or the batch
// deferral. `kept_file`: the raw file the segment came from, removed once it is stored.
base::Task<void> handle_segment(const AudioInput& input, ReceiverContext& context, ReceiverState& state,
                                std::optional<std::filesystem::path> kept_file) {
  HandledMark mark{context.drain.get()};
  // Silence is no activity at either threshold, so its level is not computed.
  if (context.gate && !kept_file && !input.silent) {
    const bool is_input = input.device.device_type == DeviceType::kInput;
    if (segment_rms(*input.data) > (is_input ? kInputActivity : kOutputActivity)) {
      context.gate->record_audio_activity(input.device.device_type);
    }
  }

  // Nothing can be stored while the disk is nearly full: the segment is dropped and the loss
  // said once for the whole episode (a kept segment's file waits for a later start).
  if (!context.output_folder.empty() && context.disk_space && context.disk_space->low()) {
    if (kept_file) co_return;
    if (state.dropped_for_disk++ == 0) {
      receiver_log()->warn(
          "audio recording paused: the disk of {} is nearly full ({} bytes free, below {}); segments are dropped "
          "until space is freed",
          context.output_folder.string(), context.disk_space->free_bytes().value_or(0),
          context.disk_space->threshold_bytes());
    }
    context.metrics->chunks_dropped_disk_full.fetch_add(1);
    co_return;
  }
  if (state.dropped_for_disk != 0) {
    receiver_log()->info("audio recording resumed: disk space is back; {} segments were dropped while it was full",
                         state.dropped_for_disk);
    state.dropped_for_disk = 0;
  }
  if (!state.owed_rows.empty()) {
    auto writing = write_owed_rows(context, state);
    co_await std::move(writing);
  }

  std::optional<std::filesystem::path> persisted;
  std::shared_ptr<const std::vector<float>> resampled;
  if (!context.output_folder.empty()) {
    bool stored = false;
    if (!state.keep_raw && stopping(context) && context.drain->past_raw_after()) {
      state.keep_raw = true;
      receiver_log()->warn("audio stop out of time; keeping the remaining segments unencoded for the next start");
    }
    if (!state.keep_raw) {
      FfmpegRun run = context.ffmpeg;
      // A stop waits for every encode, but not on an encoder that hangs.
      if (stopping(context)) {
        run.timeout = std::min(run.timeout, context.drain->encode_limit);
        // An encode that would run past the stop's hand-off fails there, and its segment is kept
        // raw like the ones after it.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point raw_after{Clock::duration(context.drain->raw_after.load())};
        if (raw_after != Clock::time_point::max()) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(raw_after - Clock::now());
          run.timeout = std::min(run.timeout, std::max(left, std::chrono::milliseconds(200)));
        }
      }
      auto writing = base::spawn_blocking([&input, &context, &run] { return write_chunk(input, context, run); });
      auto written = co_await std::move(writing);
      if (written) {
        auto inserting = insert_row(context, written->path, input.capture_timestamp);
        stored = co_await std::move(inserting);
        if (!stored && state.owed_rows.size() < kMaxOwedRows) {
          state.owed_rows.push_back(OwedRow{written->path, input.capture_timestamp});
        }
        persisted = written->path;
        resampled = std::move(written->resampled);
      } else if (stopping(context)) {
        state.keep_raw = true;
        receiver_log()->warn("audio encoding failed while stopping; keeping the remaining segments unencoded for the next start");
      } else if (!kept_file) {
        // A failed encode must not cost the recording: the segment waits unencoded and is
        // stored and transcribed at the next start, when the encoder may work again.
        receiver_log()->warn("audio encoding failed; keeping the segment unencoded for the next start");
        auto keeping = base::spawn_blocking([&input, &context] { keep_segment_for_next_start(context.output_folder, input); });
        co_await std::move(keeping);
        co_return;
      }
    }
    if (state.keep_raw) {
      if (kept_file) co_return;  // its file stays for the next start
      auto keeping = base::spawn_blocking([&input, &context] { keep_segment_for_next_start(context.output_folder, input); });
      co_await std::move(keeping);
      co_return;
    }
    if (stored && kept_file) {
      std::error_code ec;
      std::filesystem::remove(*kept_file, ec);
      receiver_log()->info("stored audio kept unencoded at the last stop: {}", persisted->string());
    }
    if (context.on_persisted) context.on_persisted(input, stored ? persisted : std::nullopt);
  }

  bool transcribe_now = true;
  bool batch = false;
  if (context.batch_mode && context.gate) {
    const bool before = context.gate->is_in_meeting_or_output_active();
    auto refreshing = context.gate->refresh_meeting_state();
    co_await std::move(refreshing);
    const bool now = context.gate->is_in_meeting_or_output_active();
    if (now) {
      if (state.deferral_started &&
          std::chrono::steady_clock::now() - *state.deferral_started >= context.deferral_cap) {
        state.deferring = false;
        state.deferral_started.reset();
        receiver_log()->info("batch mode: deferral cap ({}s) reached during active session, force-transcribing",
                    context.deferral_cap.count());
        batch = true;
      } else {
        if (!state.deferral_started) state.deferral_started = std::chrono::steady_clock::now();
        state.deferring = true;
        context.metrics->segments_deferred.fetch_add(1);
        receiver_log()->debug("batch mode: in audio session, deferring transcription");
        transcribe_now = false;
      }
    } else if (before || state.deferring) {
      state.deferring = false;
      state.deferral_started.reset();
      receiver_log()->info("batch mode: audio session ended, transcribing accumulated audio");
      batch = true;
    }
  }
  if (batch) {
    std::uint64_t n = 0;
    if (context.batch_pass) {
      auto pass = context.batch_pass();
      n = co_await std::move(pass);
    }
    context.metrics->segments_batch_processed.fetch_add(n);
    receiver_log()->info("batch mode: transcribed {} chunks", n);
    co_return;
  }
  if (!transcribe_now || !context.session) co_return;
  AudioInput speech = input;
  if (resampled) {
    speech.data = std::move(resampled);
    speech.sample_rate = kTargetSampleRate;
  }
  auto transcribing = context.session->transcribe(speech, persisted);
  auto done = co_await std::move(transcribing);
  if (!done) {
    context.metrics->process_errors.fetch_add(1);
    receiver_log()->error("Error processing audio: {}", done.error().message);
  }
}

// The segments an earlier stop kept raw, oldest first. A stop that comes meanwhile leaves the
// rest for the start after it.
base::Task<void> store_kept_segments(ReceiverContext& context, ReceiverState& state) {
  auto listing = base::spawn_blocking([&context] { return list_unencoded_segments(context.output_folder); });
  const auto files = co_await std::move(listing);
  if (files.empty()) co_return;
  receiver_log()->info("storing {} audio segments kept unencoded at the last stop", files.size());
  for (const auto& file : files) {
    if (stopping(context)) co_return;
    auto loading = base::spawn_blocking([&file] { return load_unencoded_segment(file); });
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      receiver_log()->error("{}", loaded.error().message);
      if (loaded.error().code == base::ErrorCode::kInvalidInput) {
        // Set aside, so that it is not tried at every start.
        std::error_code ec;
        std::filesystem::rename(file, std::filesystem::path(file).concat(".bad"), ec);
      }
      continue;
    }
    auto handling = handle_segment(*loaded, context, state, file);
    co_await std::move(handling);
  }
}

}  // namespace

base::Task<void> central_audio_receiver(std::shared_ptr<AudioReceiver> receiver, ReceiverContext context) {
  ReceiverState state;
  if (!context.output_folder.empty()) {
    auto resuming = store_kept_segments(context, state);
    co_await std::move(resuming);
  }
  for (;;) {
    auto receiving = receiver->recv();
    std::optional<AudioInput> next = co_await std::move(receiving);
    if (!next) co_return;  // every recording task is gone and the channel is drained
    context.metrics->chunks_received.fetch_add(1);
    receiver_log()->debug("received audio from device: {}", next->device.name);
    auto handling = handle_segment(*next, context, state, std::nullopt);
    co_await std::move(handling);
  }
}

}  // namespace glimmerbox::audio
