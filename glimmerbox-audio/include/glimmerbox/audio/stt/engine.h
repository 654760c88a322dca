#pragma once
// The loaded speech-to-text engine and the per-task sessions that use it.
//
// TranscriptionEngine is built once from the user's engine choice (a Whisper model downloaded
// and loaded, or the settings of a cloud service) and is then read-only and shared by every task
// that transcribes. Each such task asks it for a TranscriptionSession, its own working copy
// (for Whisper, a decoding state of its own), and calls transcribe() once per segment; a
// session serves one task at a time, while sessions of one engine may run at the same time.
//
// Settings that reach the cloud clients (endpoints, the product's cloud token) are values of
// EngineSettings, given by the host in process: nothing here reads or writes the process
// environment except DeepgramEndpoints::from_environment, which the host calls once per
// engine build.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/audio/stt/model_hub.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/core/language.h"

namespace glimmerbox::base {
class HttpClient;
}

namespace glimmerbox::audio::stt {

enum class EngineChoice : std::uint8_t {
  kDeepgram,
  kWhisperTiny,
  kWhisperTinyQuantized,
  kWhisperLargeV3Turbo,
  kWhisperLargeV3TurboQuantized,
  kWhisperLargeV3,
  kWhisperLargeV3Quantized,
  kOpenAICompatible,
  kQwen3Asr,
  kDisabled,
};

// The id as written in settings and requests, matched exactly ("glimmerbox-cloud" reads as
// Deepgram). Anything else fails with kInvalidInput "unknown audio engine: <text>".
[[nodiscard]] base::Result<EngineChoice> parse_engine_choice(std::string_view id);
// The id of a choice (Deepgram is "deepgram").
[[nodiscard]] std::string_view engine_choice_id(EngineChoice choice);
[[nodiscard]] bool is_whisper(EngineChoice choice);

struct VocabularyEntry {
  std::string word;
  std::optional<std::string> replace_with;
};

struct OpenAICompatibleConfig {
  std::string endpoint = "http://127.0.0.1:8080";  // base URL; "/v1/audio/transcriptions" is appended
  std::string model = "whisper-1";
  std::optional<std::string> api_key;
};

// Where the Deepgram-protocol clients send audio and which token they present instead of the
// user's Deepgram key (the product's cloud service sets both).
struct DeepgramEndpoints {
  static constexpr std::string_view kDefaultApiUrl = "https://api.deepgram.com/v1/listen";

  std::string api_url = std::string(kDefaultApiUrl);
  std::string websocket_url;  // empty: the service's default streaming address
  std::string custom_token;   // empty: none; else sent as "Bearer <token>"

  // DEEPGRAM_API_URL, DEEPGRAM_WEBSOCKET_URL and CUSTOM_DEEPGRAM_API_TOKEN as they are now; a
  // variable that is absent or not valid UTF-8 keeps the default. An empty DEEPGRAM_API_URL
  // is taken as it is (its requests then fail).
  [[nodiscard]] static DeepgramEndpoints from_environment();
};

struct EngineSettings {
  EngineChoice choice = EngineChoice::kDisabled;
  std::optional<std::string> deepgram_api_key;
  std::optional<OpenAICompatibleConfig> openai_compatible;  // nullopt: the defaults above
  std::vector<core::Language> languages;
  std::vector<VocabularyEntry> vocabulary;
  DeepgramEndpoints deepgram;
  HubSettings hub;  // where Whisper and built-in engine model files come from and are cached
  // The hub repositories of the two local engines' files (empty: their own), or a local path
  // (is_local_model_source): a Whisper model file, a folder of the built-in engine's files.
  std::string whisper_model_source;
  std::string qwen_model_source;
  // Whole-request limits of the uploads; a request that gets no answer is a time-out.
  std::chrono::milliseconds openai_timeout{30'000};
  std::chrono::milliseconds deepgram_timeout{30'000};
};

// One task's working copy of the engine. Not thread-safe: one task uses it at a time.
class TranscriptionSession {
 public:
  virtual ~TranscriptionSession() = default;
  // Text of one mono segment (possibly empty) or the engine's error. `samples` must stay alive
  // until the call completes; callers pass 16000 Hz audio. The heavy work (decoding, the
  // upload) runs on the blocking pool. `device` names the device in log lines only.
  [[nodiscard]] virtual base::Task<base::Result<std::string>> transcribe(std::span<const float> samples,
                                                                         std::uint32_t sample_rate,
                                                                         std::string device) = 0;
};

// Immutable once built; create_session() is thread-safe.
class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;

  // Builds the engine for settings.choice: a Whisper model is looked up in the hub cache or
  // downloaded, then loaded, on the blocking pool. Errors: "failed to download whisper model:
  // <cause>", "failed to load whisper model: <cause>", "failed to load qwen3-asr model: <cause>".
  [[nodiscard]] static base::Task<base::Result<std::shared_ptr<TranscriptionEngine>>> create(
      EngineSettings settings, std::shared_ptr<base::HttpClient> http);

  [[nodiscard]] virtual EngineChoice choice() const = 0;
  // Fails only for Whisper: "failed to create whisper state: <cause>".
  [[nodiscard]] virtual base::Result<std::unique_ptr<TranscriptionSession>> create_session() = 0;
};

// The vocabulary's replacements applied to a result: each entry with replace_with, in list order,
// replaces every occurrence of its word (exact, left to right, non-overlapping) in the text as
// the entries before it left it. An entry with an empty word changes nothing.
[[nodiscard]] std::string apply_vocabulary(std::string text, std::span<const VocabularyEntry> vocabulary);

}  // namespace glimmerbox::audio::stt
