#include "glimmerbox/audio/speech_pipeline.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glimmerbox/audio/reconciliation.h"
#include "glimmerbox/audio/speaker/segment.h"
#include "glimmerbox/audio/speaker/speech_pass.h"
#include "glimmerbox/audio/speaker/voice_models.h"
#include "glimmerbox/audio/transcribe_input.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/db/audio_rows.h"

namespace glimmerbox::audio {

namespace {

const auto& speech_pipeline_log() {
  static const auto l = base::logger("glimmerbox_audio::transcription::stt");
  return l;
}

std::string missing_models(const VoiceModels& models) {
  const auto status = models.status();
  std::string out = fmt::format("missing {}", fmt::join(status.missing, ", "));
  if (!status.last_error.empty()) out += ": " + status.last_error;
  return out;
}

// What an engine and its sessions share: the transcriber and the options.
struct Shared {
  SpeechPipelineOptions options;
  TranscriptionEngineKind kind;
  std::string engine_name;  // written to the rows
  TranscribeSamples transcribe;
};

class PipelineSession final : public TranscriptionSession {
 public:
  PipelineSession(std::shared_ptr<Shared> shared, TranscriptionSender results)
      : shared_(std::move(shared)), results_(std::move(results)) {}

  base::Task<base::Result<void>> transcribe(const AudioInput& input,
                                            std::optional<std::filesystem::path> chunk_file) override {
    auto& o = shared_->options;
    auto detector = o.voice_models->detector();
    if (!detector) {
      co_return base::fail(base::ErrorCode::kUnavailable,
                           fmt::format("voice activity model not loaded yet ({}); the chunk is kept for "
                                       "reconciliation", missing_models(*o.voice_models)));
    }
    SpeechInputContext context;
    context.output_dir = o.output_dir;
    context.filter_music = o.filter_music;
    context.detector = std::move(detector);
    // Null while the speaker models are missing: the speech is transcribed without speakers.
    context.segmentation = o.voice_models->segmentation();
    context.transcribe = shared_->transcribe;
    context.metrics = o.metrics;
    context.min_speech_ratio = o.min_speech_ratio;
    auto transcribing = transcribe_audio_input(input, chunk_file, results_, context);
    auto outcome = co_await std::move(transcribing);
    if (!outcome) co_return base::fail(outcome.error());
    if (chunk_file && o.db && outcome->nothing_to_transcribe()) {
      const char* reason = outcome->speech ? "empty transcript" : "no speech";
      auto marking = db::mark_audio_chunk_settled_by_path(*o.db, chunk_file->string(), reason);
      auto marked = co_await std::move(marking);
      if (!marked) speech_pipeline_log()->warn("could not mark a chunk settled: {}", marked.error().message);
    }
    co_return base::Result<void>{};
  }

 private:
  std::shared_ptr<Shared> shared_;
  TranscriptionSender results_;
};

class PipelineEngine final : public TranscriptionEngine {
 public:
  explicit PipelineEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Result<std::unique_ptr<TranscriptionSession>> create_session(TranscriptionSender results) override {
    return std::make_unique<PipelineSession>(shared_, std::move(results));
  }

  base::Task<std::uint64_t> reconcile() override {
    auto& o = shared_->options;
    ReconciliationContext context;
    context.db = o.db;
    context.transcribe = shared_->transcribe;
    context.engine_name = shared_->engine_name;
    context.max_batch_secs = o.max_batch_secs.value_or(default_max_batch_secs(o.remote_engine));
    context.callback = o.callback;
    // Null while the speaker models are missing: batches are stored without a speaker.
    context.segmentation = o.voice_models->segmentation();
    context.data_dir = o.data_dir;
    context.use_pii_removal = o.use_pii_removal;
    co_return co_await reconcile_untranscribed_chunks(context);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::string SpeechPipelineLoader::display_name(TranscriptionEngineKind kind) const {
  return options_.engine_display_name.empty() ? std::string(engine_name(kind)) : options_.engine_display_name;
}

SpeechPipelineLoader::SpeechPipelineLoader(SpeechPipelineOptions options) : options_(std::move(options)) {
  if (!options_.metrics) options_.metrics = std::make_shared<AudioMetrics>();
}

base::Task<base::Result<std::shared_ptr<TranscriptionEngine>>> SpeechPipelineLoader::load(TranscriptionEngineKind kind) {
  if (kind == TranscriptionEngineKind::kDisabled) co_return std::shared_ptr<TranscriptionEngine>();
  auto transcribe = co_await options_.engine_loader(kind);
  if (!transcribe) co_return base::fail(transcribe.error());
  auto shared = std::make_shared<Shared>();
  shared->options = options_;
  shared->kind = kind;
  shared->engine_name = display_name(kind);
  shared->transcribe = std::move(*transcribe);
  co_return std::shared_ptr<TranscriptionEngine>(std::make_shared<PipelineEngine>(std::move(shared)));
}

}  // namespace glimmerbox::audio
