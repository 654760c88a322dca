#pragma once
// The speech component's slot filled in: a TranscriptionLoader whose engine runs every captured
// input through speech-to-text of one input (voice activity, speakers, the engine's
// transcriber) onto its session's transcription channel, and whose reconcile() runs the
// reconciliation pass with the same transcriber.
//
// A start never waits on a model: until the voice-activity and speaker models are loaded (in
// the background, VoiceModels), a session answers each input with an error that names the
// missing models; its chunk is stored all the same, and reconciliation transcribes it later:
// reconcile() does nothing until the speaker models are there, so those chunks get speakers.
//
// The engines themselves come from `engine_loader`, which gives the sample transcriber of an
// engine choice. Thread-safe as TranscriptionLoader requires.

#include <filesystem>
#include <functional>
#include <memory>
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
