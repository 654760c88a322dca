#pragma once
// The speech component's slot filled in: a TranscriptionLoader whose engine runs every captured
// input through speech-to-text of one input (voice activity, speakers, the engine's
// transcriber) onto its session's transcription channel, and whose reconcile() runs the
// reconciliation pass with the same transcriber.
//
// A start never waits on a model: the voice-activity and speaker models load in the
// background (VoiceModels). While the speaker models are missing, speech is still transcribed
// and stored, with no speaker; once they load, later inputs get speakers (earlier rows keep
// none). Only without the voice-activity detector is an input refused, with the missing model
// named; its chunk is stored all the same and reconciliation transcribes it.
//
// An input found to hold nothing to transcribe (voice activity rejected it, or the engine heard
// only silence) has its chunk marked settled, and so has a reconciled batch the engine answered
// with empty text: such audio is kept, but never sent to the engine again.
//
// The engines themselves come from `engine_loader`, which gives the sample transcriber of an
// engine choice. Thread-safe as TranscriptionLoader requires.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "glimmerbox/audio/metrics.h"
#include "glimmerbox/audio/speech.h"
#include "glimmerbox/audio/transcribe_samples.h"
#include "glimmerbox/audio/transcription_event.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::audio {

class VoiceModels;

using EngineLoader = std::function<base::Task<base::Result<TranscribeSamples>>(TranscriptionEngineKind)>;

struct SpeechPipelineOptions {
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<VoiceModels> voice_models;
  EngineLoader engine_loader;
  // The engine name written to the rows; empty: engine_name() of the kind loaded.
  std::string engine_display_name;
  std::filesystem::path data_dir;    // pending-transcription files; chunk paths confined to it
  std::filesystem::path output_dir;  // chunk files written for inputs that have none
  bool filter_music = false;
  // Hears of each transcript that reconciliation stores; may be null.
  std::shared_ptr<const TranscriptionCallback> callback;
  std::shared_ptr<AudioMetrics> metrics;                  // null: the pipeline keeps its own
  std::function<float()> min_speech_ratio = [] { return 0.02f; };
  // Personal data removed from reconciled transcripts before they are stored (the live path's
  // handler has its own switch).
  bool use_pii_removal = false;
  // The user's bound on the audio of one reconciled batch; none: the engine's own limit
  // (default_max_batch_secs(remote_engine)).
  std::optional<std::uint64_t> max_batch_secs;
  bool remote_engine = false;  // Deepgram or OpenAI-compatible: uploads of limited length
};

class SpeechPipelineLoader final : public TranscriptionLoader {
 public:
  explicit SpeechPipelineLoader(SpeechPipelineOptions options);
  base::Task<base::Result<std::shared_ptr<TranscriptionEngine>>> load(TranscriptionEngineKind kind) override;
  // engine_display_name, when set.
  [[nodiscard]] std::string display_name(TranscriptionEngineKind kind) const override;

 private:
  SpeechPipelineOptions options_;
};

}  // namespace glimmerbox::audio
