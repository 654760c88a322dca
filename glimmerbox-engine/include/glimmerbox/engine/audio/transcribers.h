#pragma once
// The one door through which the engine gets a speech-to-text transcriber: the live speech
// pipeline (for the configured engine) and POST /audio/retranscribe (for the engine a request
// names, built afresh for that request) both ask a TranscriberFactory, which the host is given
// with the speech engines. Which engine answers is the factory's business; the engine only
// names it and passes the settings it needs in process (keys never go into the environment).
//
// Plain values; the factory must be callable from several tasks at once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/audio/transcribe_samples.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::audio_devices {

// A word that biases recognition, optionally written as another text.
struct VocabularyWord {
  std::string word;
  std::optional<std::string> replace_with;

  friend bool operator==(const VocabularyWord&, const VocabularyWord&) = default;
};

struct TranscriberRequest {
  // The engine's display name, the text stored in audio_transcriptions.transcription_engine:
  // "Deepgram", "WhisperTiny", ..., "OpenAICompatible", "Qwen3Asr", "Disabled".
  std::string engine;
  std::optional<std::string> deepgram_api_key;
  std::optional<std::string> openai_compatible_endpoint;
  std::optional<std::string> openai_compatible_api_key;
  std::optional<std::string> openai_compatible_model;
  std::vector<std::string> languages;
  std::vector<VocabularyWord> vocabulary;
};

// Builds a transcriber; may load or download a model (the caller does not hold a start on it).
using TranscriberFactory = std::function<base::Task<base::Result<audio::TranscribeSamples>>(TranscriberRequest)>;

// The display name of an engine's request name ("whisper-tiny" -> "WhisperTiny"; exact,
// case-sensitive; "deepgram" and "glimmerbox-cloud" are both "Deepgram"), or kInvalidInput
// "unknown audio engine: {name}".
[[nodiscard]] base::Result<std::string> engine_display_name(std::string_view request_name);

}  // namespace glimmerbox::engine::audio_devices
