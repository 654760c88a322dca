#pragma once
// The one door through which the engine gets a speech-to-text transcriber: the live speech
// pipeline (for the configured engine) and POST /audio/retranscribe (for the engine a request
// names, built afresh for that request) both ask a TranscriberFactory, which the host is given
// with the speech engines. Which engine answers is the factory's business; the engine only
// names it and passes the settings it needs in process (keys never go into the environment).
//
// Plain values; the factory must be callable from several tasks at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/audio/transcribe_samples.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {
class HttpClient;
}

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
  // The product's cloud token: with a Deepgram engine the audio goes to the cloud's address
  // (cloud_api_url, empty: the built-in one) with this token, never to Deepgram's own host.
  std::optional<std::string> cloud_token;
  std::string cloud_api_url;
  std::string cloud_websocket_url;
  // Where model files come from (empty: the environment's hub, the engines' own repositories).
  std::string hub_endpoint;
  std::string whisper_model_source;
  std::string qwen_model_source;
};

// Builds a transcriber; may load or download a model (the caller does not hold a start on it).
using TranscriberFactory = std::function<base::Task<base::Result<audio::TranscribeSamples>>(TranscriberRequest)>;

// The display name of an engine's request name ("whisper-tiny" -> "WhisperTiny"; exact,
// case-sensitive; "deepgram" and "glimmerbox-cloud" are both "Deepgram"), or kInvalidInput
// "unknown audio engine: {name}".
[[nodiscard]] base::Result<std::string> engine_display_name(std::string_view request_name);

// The speech component's engines behind a TranscriberFactory, owned by one engine start. One
// engine is built per distinct request (engine and settings) and shared by every transcriber
// asked for with that request; each call of a transcriber works on a session of its own
// (sessions are reused once free). Engines are built in the background with back-off, so a
// model download never holds up the recording that asked for it. The environment's part of the
// settings (the Deepgram endpoints and cloud token, the model-hub cache and endpoint) is read at
// each build, so a restarted engine sees the values of that moment.
//
// stop() ends every build (a back-off wait at once, a download within about a second) and no
// build starts after it: the engine's stop must not wait on, or leave behind, a model
// download. Thread-safe.
class EngineTranscribers {
 public:
  // Null `http`: a client of its own.
  explicit EngineTranscribers(std::shared_ptr<base::HttpClient> http = nullptr);
  ~EngineTranscribers();  // stop()
  EngineTranscribers(const EngineTranscribers&) = delete;
  EngineTranscribers& operator=(const EngineTranscribers&) = delete;

  // The factory. It shares this object's state and may outlive it; once stopped, a request for
  // an engine not yet asked for fails (kCancelled, "transcription engines stopped").
  [[nodiscard]] TranscriberFactory factory() const;
  // The state of the engine built for `request`, as a user is told it: "ready", "loading",
  // "downloading <file>: <n>% (...)", "failed: <why>; next try in <n> s"; none when nothing was
  // asked for it yet.
  [[nodiscard]] std::optional<std::string> status(const TranscriberRequest& request) const;
  // Asks every build to end; returns at once.
  void stop();
  // Waits until every build task has ended.
  [[nodiscard]] base::Task<void> join() const;

  struct State;  // engine_transcribers.cpp only

 private:
  std::shared_ptr<State> state_;
};

}  // namespace glimmerbox::engine::audio_devices
