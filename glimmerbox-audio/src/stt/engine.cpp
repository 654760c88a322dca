#include "glimmerbox/audio/stt/engine.h"

#include <array>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "glimmerbox/audio/stt/cloud_clients.h"
#include "glimmerbox/audio/stt/qwen_model.h"
#include "glimmerbox/audio/stt/whisper_model.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/utf8.h"
#include "whisper_backend.h"

namespace glimmerbox::audio::stt {
namespace {

using base::ErrorCode;
using base::fail;
using base::Result;
using base::Task;

constexpr std::string_view kEngineTarget = "glimmerbox_audio::transcription::engine";
constexpr std::string_view kBatchTarget = "glimmerbox_audio::transcription::whisper::batch";

struct ChoiceId {
  std::string_view id;
  EngineChoice choice;
};
constexpr std::array<ChoiceId, 11> kChoiceIds{{
    {"deepgram", EngineChoice::kDeepgram},
    {"glimmerbox-cloud", EngineChoice::kDeepgram},
    {"whisper-tiny", EngineChoice::kWhisperTiny},
    {"whisper-tiny-quantized", EngineChoice::kWhisperTinyQuantized},
    {"whisper-large-v3-turbo", EngineChoice::kWhisperLargeV3Turbo},
    {"whisper-large-v3-turbo-quantized", EngineChoice::kWhisperLargeV3TurboQuantized},
    {"whisper-large", EngineChoice::kWhisperLargeV3},
    {"whisper-large-quantized", EngineChoice::kWhisperLargeV3Quantized},
    {"openai-compatible", EngineChoice::kOpenAICompatible},
    {"qwen3-asr", EngineChoice::kQwen3Asr},
    {"disabled", EngineChoice::kDisabled},
}};

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// ---- sessions ----

class DisabledSession final : public TranscriptionSession {
 public:
  Task<Result<std::string>> transcribe(std::span<const float>, std::uint32_t, std::string) override {
    co_return std::string();
  }
};

class WhisperSession final : public TranscriptionSession {
 public:
  WhisperSession(std::unique_ptr<WhisperDecoder> decoder, std::vector<core::Language> languages,
                 std::vector<VocabularyEntry> vocabulary)
      : decoder_(std::move(decoder)), languages_(std::move(languages)), vocabulary_(std::move(vocabulary)) {}

  Task<Result<std::string>> transcribe(std::span<const float> samples, std::uint32_t, std::string) override {
    const float rms = whisper_rms(samples);
    if (rms < kWhisperSilenceRms) {
      base::logger(kBatchTarget)->debug("audio RMS {:.6f} below threshold {:.6f}, skipping whisper", rms,
                                        kWhisperSilenceRms);
      co_return std::string();
    }
    auto decode = base::spawn_blocking([&] { return decoder_->decode(samples, languages_, vocabulary_); });
    auto text = co_await std::move(decode);
    if (!text) co_return fail(text.error());
    co_return apply_vocabulary(std::move(*text), vocabulary_);
  }

 private:
  std::unique_ptr<WhisperDecoder> decoder_;
  std::vector<core::Language> languages_;
  std::vector<VocabularyEntry> vocabulary_;
};

// A cloud upload: the blocking client call runs on the blocking pool; a failure is logged once
// with the device and the service's name ("deepgram", "openai compatible").
class UploadSession final : public TranscriptionSession {
 public:
  using Upload = std::function<Result<std::string>(std::span<const float>, std::uint32_t, std::string_view)>;

  UploadSession(std::string_view service, Upload upload, std::vector<VocabularyEntry> vocabulary)
      : service_(service), upload_(std::move(upload)), vocabulary_(std::move(vocabulary)) {}

  Task<Result<std::string>> transcribe(std::span<const float> samples, std::uint32_t sample_rate,
                                       std::string device) override {
    auto upload = base::spawn_blocking([&] { return upload_(samples, sample_rate, device); });
    auto text = co_await std::move(upload);
    if (!text) {
      base::logger(kEngineTarget)
          ->error("device: {}, {} transcription failed: {}", device, service_, text.error().message);
      co_return fail(text.error());
    }
    co_return apply_vocabulary(std::move(*text), vocabulary_);
  }

 private:
  std::string_view service_;
  Upload upload_;
  std::vector<VocabularyEntry> vocabulary_;
};

// The one loaded Qwen3-ASR model, shared by every session of its engine behind one lock: a
// context holds its decoder state, so two calls must never overlap on it.
struct SharedQwenModel {
  std::mutex mutex;
  std::unique_ptr<QwenModel> model;
};

class QwenSession final : public TranscriptionSession {
 public:
  QwenSession(std::shared_ptr<SharedQwenModel> shared, std::vector<VocabularyEntry> vocabulary)
      : shared_(std::move(shared)), vocabulary_(std::move(vocabulary)) {}

  Task<Result<std::string>> transcribe(std::span<const float> samples, std::uint32_t sample_rate,
                                       std::string) override {
    auto run = base::spawn_blocking([&]() -> Result<AsrTranscript> {
      std::lock_guard lock(shared_->mutex);
      return shared_->model->transcribe(samples, sample_rate);
    });
    auto transcript = co_await std::move(run);
    if (!transcript) co_return fail(transcript.error());
    // A transcript that only names a language means nothing was said.
    if (qwen_transcript_is_empty(transcript->text)) co_return std::string();
    co_return apply_vocabulary(std::move(transcript->text), vocabulary_);
  }

 private:
  std::shared_ptr<SharedQwenModel> shared_;
  std::vector<VocabularyEntry> vocabulary_;
};

// ---- engines ----

class SimpleEngine final : public TranscriptionEngine {
 public:
  SimpleEngine(EngineSettings settings, std::shared_ptr<base::HttpClient> http)
      : settings_(std::move(settings)), http_(std::move(http)) {}

  EngineChoice choice() const override { return settings_.choice; }

  Result<std::unique_ptr<TranscriptionSession>> create_session() override {
    switch (settings_.choice) {
      case EngineChoice::kDeepgram:
        return std::make_unique<UploadSession>(
            "deepgram",
            [http = http_, endpoints = settings_.deepgram, key = settings_.deepgram_api_key.value_or(""),
             languages = settings_.languages, vocabulary = settings_.vocabulary,
             timeout = settings_.deepgram_timeout](std::span<const float> samples, std::uint32_t rate,
                                                   std::string_view device) {
              return deepgram_transcribe(*http, endpoints, key, samples, rate, device, languages, vocabulary, timeout);
            },
            settings_.vocabulary);
      case EngineChoice::kOpenAICompatible:
        return std::make_unique<UploadSession>(
            "openai compatible",
            [http = http_, config = settings_.openai_compatible.value_or(OpenAICompatibleConfig{}),
             languages = settings_.languages, vocabulary = settings_.vocabulary,
             timeout = settings_.openai_timeout](std::span<const float> samples, std::uint32_t rate,
                                                 std::string_view device) {
              return openai_compatible_transcribe(*http, config, samples, rate, device, languages, vocabulary,
                                                  timeout);
            },
            settings_.vocabulary);
      default:
        return std::make_unique<DisabledSession>();
    }
  }

 private:
  EngineSettings settings_;
  std::shared_ptr<base::HttpClient> http_;
};

class WhisperEngine final : public TranscriptionEngine {
 public:
  WhisperEngine(EngineChoice choice, std::shared_ptr<WhisperModel> model, std::vector<core::Language> languages,
                std::vector<VocabularyEntry> vocabulary)
      : choice_(choice), model_(std::move(model)), languages_(std::move(languages)), vocabulary_(std::move(vocabulary)) {}

  EngineChoice choice() const override { return choice_; }

  Result<std::unique_ptr<TranscriptionSession>> create_session() override {
    auto decoder = WhisperDecoder::create(model_);
    if (!decoder) return fail(decoder.error());
    return std::make_unique<WhisperSession>(std::move(*decoder), languages_, vocabulary_);
  }

 private:
  EngineChoice choice_;
  std::shared_ptr<WhisperModel> model_;
  std::vector<core::Language> languages_;
  std::vector<VocabularyEntry> vocabulary_;
};

class QwenEngine final : public TranscriptionEngine {
 public:
  QwenEngine(std::unique_ptr<QwenModel> model, std::vector<VocabularyEntry> vocabulary)
      : shared_(std::make_shared<SharedQwenModel>()), vocabulary_(std::move(vocabulary)) {
    shared_->model = std::move(model);
  }

  EngineChoice choice() const override { return EngineChoice::kQwen3Asr; }

  Result<std::unique_ptr<TranscriptionSession>> create_session() override {
    return std::make_unique<QwenSession>(shared_, vocabulary_);
  }

 private:
  std::shared_ptr<SharedQwenModel> shared_;
  std::vector<VocabularyEntry> vocabulary_;
};

}  // namespace

Result<EngineChoice> parse_engine_choice(std::string_view id) {
  for (const auto& entry : kChoiceIds) {
    if (entry.id == id) return entry.choice;
  }
  return fail(ErrorCode::kInvalidInput, fmt::format("unknown audio engine: {}", id));
}

std::string_view engine_choice_id(EngineChoice choice) {
  for (const auto& entry : kChoiceIds) {
    if (entry.choice == choice) return entry.id;
  }
  return "disabled";
}

bool is_whisper(EngineChoice choice) {
  switch (choice) {
    case EngineChoice::kWhisperTiny:
    case EngineChoice::kWhisperTinyQuantized:
    case EngineChoice::kWhisperLargeV3Turbo:
    case EngineChoice::kWhisperLargeV3TurboQuantized:
    case EngineChoice::kWhisperLargeV3:
    case EngineChoice::kWhisperLargeV3Quantized:
      return true;
    default:
      return false;
  }
}

DeepgramEndpoints DeepgramEndpoints::from_environment() {
  DeepgramEndpoints endpoints;
  if (auto url = utf8_env("DEEPGRAM_API_URL")) endpoints.api_url = std::move(*url);
  if (auto url = utf8_env("DEEPGRAM_WEBSOCKET_URL")) endpoints.websocket_url = std::move(*url);
  if (auto token = utf8_env("CUSTOM_DEEPGRAM_API_TOKEN")) endpoints.custom_token = std::move(*token);
  return endpoints;
}

std::string apply_vocabulary(std::string text, std::span<const VocabularyEntry> vocabulary) {
  for (const auto& entry : vocabulary) {
    // An empty word would match between every two characters; such entries are ignored.
    if (!entry.replace_with || entry.word.empty()) continue;
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(entry.word); at != std::string::npos; at = text.find(entry.word, from)) {
      out.append(text, from, at - from);
      out += *entry.replace_with;
      from = at + entry.word.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

Task<Result<std::shared_ptr<TranscriptionEngine>>> TranscriptionEngine::create(EngineSettings settings,
                                                                               std::shared_ptr<base::HttpClient> http) {
  const auto log = base::logger(kEngineTarget);
  if (!http) http = std::make_shared<base::HttpClient>();
  if (settings.choice == EngineChoice::kQwen3Asr) {
    const std::string source = settings.qwen_model_source.empty() ? std::string(kQwenModelRepo) : settings.qwen_model_source;
    auto load = base::spawn_blocking([&] { return load_qwen3_asr_model(kQwenEngineId, settings.hub, http, source); });
    auto model = co_await std::move(load);
    if (!model) co_return fail(model.error().prefixed("failed to load qwen3-asr model: "));
    log->info("qwen3-asr (OpenBLAS) model loaded successfully");
    co_return std::make_shared<QwenEngine>(std::move(*model), std::move(settings.vocabulary));
  }
  if (!is_whisper(settings.choice)) {
    co_return std::make_shared<SimpleEngine>(std::move(settings), std::move(http));
  }

  const std::string file(whisper_model_file(settings.choice));
  auto fetch = base::spawn_blocking([&]() -> Result<std::filesystem::path> {
    const std::string& source = settings.whisper_model_source;
    if (is_local_model_source(source)) {
      auto local = local_model_path(source);
      std::error_code ec;
      if (!std::filesystem::is_regular_file(local, ec)) {
        return fail(ErrorCode::kNotFound, fmt::format("no whisper model file at {}", local.string()));
      }
      return local;
    }
    ModelHub hub(settings.hub, http);
    return hub.get(source.empty() ? kWhisperModelRepo : std::string_view(source), file, kWhisperModelRevision);
  });
  auto path = co_await std::move(fetch);
  if (!path) co_return fail(path.error().prefixed("failed to download whisper model: "));
  log->info("whisper model available: {}", path->string());
  log->info("loading whisper model (CPU)...");
  auto load = base::spawn_blocking([&] { return WhisperModel::load(*path); });
  auto model = co_await std::move(load);
  if (!model) co_return fail(model.error().prefixed("failed to load whisper model: "));
  log->info("whisper model loaded successfully");
  co_return std::make_shared<WhisperEngine>(settings.choice, std::move(*model), std::move(settings.languages),
                                            std::move(settings.vocabulary));
}

}  // namespace glimmerbox::audio::stt
