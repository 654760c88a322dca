#include "glimmerbox/audio/receiver.h"

#include <cmath>

#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/convert.h"
#include "glimmerbox/audio/resample.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/database_manager.h"

namespace glimmerbox::audio {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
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
};

// Resampling and encoding, on the blocking pool. A segment that cannot be resampled is stored
// at its own rate, so the file never claims a rate its samples do not have.
std::optional<Persisted> write_chunk(const AudioInput& input, const ReceiverContext& context) {
  std::vector<float> resampled;
  std::span<const float> samples = *input.data;
  std::uint32_t rate = input.sample_rate;
  if (rate != kTargetSampleRate) {
    auto r = resample(samples, rate);
    if (r) {
      resampled = std::move(*r);
      samples = resampled;
      rate = kTargetSampleRate;
    } else {
      log()->error("failed to resample for early persist: {}", r.error().message);
    }
  }
  const auto when = base::from_unix_seconds(static_cast<std::int64_t>(input.capture_timestamp));
  auto path = audio_chunk_file_path(device_text(input.device), context.output_folder,
                                    when ? std::optional<base::Timestamp>(*when) : std::nullopt);
  if (auto encoded = encode_audio_chunk(samples, rate, path, context.ffmpeg); !encoded) {
    log()->error("failed to persist audio before deferral: {}", encoded.error().message);
    return std::nullopt;
  }
  log()->debug("audio persisted to disk: {}", path.string());
  return Persisted{std::move(path), rate};
}

base::Task<bool> insert_row(const ReceiverContext& context, const std::filesystem::path& path,
                            std::uint64_t capture_timestamp) {
  const auto when = base::from_unix_seconds(static_cast<std::int64_t>(capture_timestamp));
  std::optional<base::Timestamp> timestamp;
  if (when) timestamp = *when;
  auto pause = context.insert_retry_pause;
  for (int attempt = 1; attempt <= kInsertAttempts; ++attempt) {
    auto inserting = db::insert_audio_chunk(*context.db, path.string(), timestamp);
    auto id = co_await std::move(inserting);
    if (id) co_return true;
    log()->warn("failed to insert audio chunk into db (attempt {}/{}): {}", attempt, kInsertAttempts,
                id.error().message);
    if (attempt == kInsertAttempts) break;
    auto sleeping = base::sleep_for(pause);
    co_await std::move(sleeping);
    pause *= 2;
  }
  log()->error("audio chunk DB insert failed after 3 retries, data may be missing from timeline: {}", path.string());
  co_return false;
}

}  // namespace

base::Task<void> central_audio_receiver(std::shared_ptr<AudioReceiver> receiver, ReceiverContext context) {
  bool deferring = false;
  std::optional<std::chrono::steady_clock::time_point> deferral_started;
  for (;;) {
    auto receiving = receiver->recv();
    std::optional<AudioInput> next = co_await std::move(receiving);
    if (!next) co_return;  // every recording task is gone and the channel is drained
    AudioInput input = std::move(*next);
    context.metrics->chunks_received.fetch_add(1);
    log()->debug("received audio from device: {}", input.device.name);

    if (context.gate) {
      const bool is_input = input.device.device_type == DeviceType::kInput;
      if (segment_rms(*input.data) > (is_input ? kInputActivity : kOutputActivity)) {
        context.gate->record_audio_activity(input.device.device_type);
      }
    }

    std::optional<std::filesystem::path> persisted;
    if (!context.output_folder.empty()) {
      auto writing = base::spawn_blocking([&input, &context] { return write_chunk(input, context); });
      auto written = co_await std::move(writing);
      bool stored = false;
      if (written) {
        auto inserting = insert_row(context, written->path, input.capture_timestamp);
        stored = co_await std::move(inserting);
        persisted = written->path;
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
        if (deferral_started && std::chrono::steady_clock::now() - *deferral_started >= context.deferral_cap) {
          deferring = false;
          deferral_started.reset();
          log()->info("batch mode: deferral cap ({}s) reached during active session, force-transcribing",
                      context.deferral_cap.count());
          batch = true;
        } else {
          if (!deferral_started) deferral_started = std::chrono::steady_clock::now();
          deferring = true;
          context.metrics->segments_deferred.fetch_add(1);
          log()->debug("batch mode: in audio session, deferring transcription");
          transcribe_now = false;
        }
      } else if (before || deferring) {
        deferring = false;
        deferral_started.reset();
        log()->info("batch mode: audio session ended, transcribing accumulated audio");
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
      log()->info("batch mode: transcribed {} chunks", n);
      continue;
    }
    if (!transcribe_now || !context.session) continue;
    auto transcribing = context.session->transcribe(input, persisted);
    auto done = co_await std::move(transcribing);
    if (!done) {
      context.metrics->process_errors.fetch_add(1);
      log()->error("Error processing audio: {}", done.error().message);
    }
  }
}

}  // namespace glimmerbox::audio
