#include "whisper_backend.h"

#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

#include <fmt/format.h>

#include "glimmerbox/audio/stt/whisper_model.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"

namespace glimmerbox::audio::stt {
namespace {

using base::ErrorCode;
using base::fail;
using base::Result;

constexpr std::string_view kModelTarget = "glimmerbox_audio::transcription::whisper::model";
constexpr std::string_view kWhisperBatchTarget = "glimmerbox_audio::transcription::whisper::batch";
constexpr std::string_view kDetectTarget = "glimmerbox_audio::transcription::whisper::detect_language";
constexpr std::string_view kLibraryTarget = "glimmerbox_audio::transcription::whisper::library";
constexpr int kThreads = 2;
constexpr std::size_t kMinSamples = 16000;  // whisper.cpp wants at least a second
constexpr std::size_t kPromptBytes = 800;

// whisper.cpp and ggml print to stderr unless told otherwise; their lines go to our log at
// debug level (they are many and only help when something is wrong).
void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(
        [](ggml_log_level, const char* text, void*) {
          if (text == nullptr) return;
          std::string_view line(text);
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
          if (!line.empty()) base::logger(kLibraryTarget)->debug("{}", line);
        },
        nullptr);
  });
}

}  // namespace

struct WhisperModel::Impl {
  whisper_context* context = nullptr;
  ~Impl() {
    if (context != nullptr) whisper_free(context);
  }
};

WhisperModel::~WhisperModel() = default;

Result<std::shared_ptr<WhisperModel>> WhisperModel::load(const std::filesystem::path& path) {
  route_library_log();
  whisper_context_params params = whisper_context_default_params();
  // CPU only in this build; flash attention off and no DTW alignment, whatever the library's
  // defaults of the day are.
  params.use_gpu = false;
  params.gpu_device = 0;
  params.flash_attn = false;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  const std::string name = path.string();
  if (name.find('\0') != std::string::npos) {
    return fail(ErrorCode::kInvalidInput, "the model path holds a NUL byte");
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(ErrorCode::kNotFound, fmt::format("no model file at {}", name));
  }
  auto model = std::make_shared<WhisperModel>();
  model->impl_ = std::make_unique<Impl>();
  model->impl_->context = whisper_init_from_file_with_params_no_state(name.c_str(), params);
  if (model->impl_->context == nullptr) {
    return fail(ErrorCode::kInvalidInput, fmt::format("whisper.cpp could not read the model file {}", name));
  }
  base::logger(kModelTarget)->info("whisper model loaded from {}", name);
  return model;
}

struct WhisperDecoder::Impl {
  std::shared_ptr<WhisperModel> model;
  whisper_state* state = nullptr;
  ~Impl() {
    if (state != nullptr) whisper_free_state(state);
  }
};

WhisperDecoder::~WhisperDecoder() = default;

Result<std::unique_ptr<WhisperDecoder>> WhisperDecoder::create(std::shared_ptr<WhisperModel> model) {
  std::unique_ptr<WhisperDecoder> decoder(new WhisperDecoder());
  decoder->impl_ = std::make_unique<Impl>();
  decoder->impl_->model = std::move(model);
  decoder->impl_->state = whisper_init_state(decoder->impl_->model->impl_->context);
  if (decoder->impl_->state == nullptr) {
    return fail(ErrorCode::kInternal, "failed to create whisper state: whisper.cpp could not allocate it");
  }
  return decoder;
}

Result<std::string> WhisperDecoder::decode(std::span<const float> samples, std::span<const core::Language> languages,
                                           std::span<const VocabularyEntry> vocabulary) {
  whisper_context* context = impl_->model->impl_->context;
  whisper_state* state = impl_->state;

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = kThreads;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.token_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.entropy_thold = 2.4f;
  params.logprob_thold = -2.0f;
  params.no_speech_thold = 0.6f;
  params.translate = false;
  params.debug_mode = false;

  std::vector<float> padded(samples.begin(), samples.end());
  if (padded.size() < kMinSamples) padded.resize(kMinSamples, 0.0f);

  std::optional<std::string> language;
  if (languages.size() == 1) {
    language = std::string(languages.front().code());
  } else {
    if (whisper_pcm_to_mel_with_state(context, state, padded.data(), static_cast<int>(padded.size()), kThreads) != 0) {
      return fail(ErrorCode::kInternal, "whisper.cpp could not compute the spectrogram");
    }
    std::vector<float> probabilities(static_cast<std::size_t>(whisper_lang_max_id()) + 1, 0.0f);
    if (whisper_lang_auto_detect_with_state(context, state, 0, kThreads, probabilities.data()) < 0) {
      return fail(ErrorCode::kInternal, "whisper.cpp could not detect the language");
    }
    language = detect_language(probabilities, languages);
  }
  params.language = language ? language->c_str() : nullptr;

  const auto prompt = whisper_initial_prompt(vocabulary);
  if (prompt) {
    base::logger(kWhisperBatchTarget)->debug("whisper initial_prompt: {}", *prompt);
    params.initial_prompt = prompt->c_str();
  }

  const int rc = whisper_full_with_state(context, state, params, padded.data(), static_cast<int>(padded.size()));
  if (rc != 0) {
    return fail(ErrorCode::kInternal, fmt::format("failed to run whisper model: whisper.cpp returned {}", rc));
  }
  std::string text;
  const int segments = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < segments; ++i) {
    const char* segment = whisper_full_get_segment_text_from_state(state, i);
    if (segment == nullptr || !base::is_valid_utf8(segment)) continue;
    text += segment;
  }
  return text;
}

// ---- pure decisions (whisper_model.h) ----

std::string_view whisper_model_file(EngineChoice choice) {
  switch (choice) {
    case EngineChoice::kWhisperTiny: return "ggml-tiny.bin";
    case EngineChoice::kWhisperTinyQuantized: return "ggml-tiny-q8_0.bin";
    case EngineChoice::kWhisperLargeV3Turbo: return "ggml-large-v3-turbo.bin";
    case EngineChoice::kWhisperLargeV3TurboQuantized: return "ggml-large-v3-turbo-q8_0.bin";
    case EngineChoice::kWhisperLargeV3: return "ggml-large-v3.bin";
    case EngineChoice::kWhisperLargeV3Quantized: return "ggml-large-v3-q5_0.bin";
    default: return "ggml-large-v3-turbo-q8_0.bin";
  }
}

float whisper_rms(std::span<const float> samples) {
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

std::optional<std::string> whisper_initial_prompt(std::span<const VocabularyEntry> vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  std::string prompt;
  for (const auto& entry : vocabulary) {
    if (!prompt.empty()) prompt += ", ";
    prompt += entry.replace_with ? *entry.replace_with : entry.word;
  }
  return std::string(base::utf8_prefix(prompt, kPromptBytes));
}

std::optional<std::string> detect_language(std::span<const float> probabilities,
                                           std::span<const core::Language> configured) {
  const auto log = base::logger(kDetectTarget);
  std::vector<int> order(probabilities.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return probabilities[static_cast<std::size_t>(a)] > probabilities[static_cast<std::size_t>(b)]; });
  for (int id : order) {
    const char* full = whisper_lang_str_full(id);
    const char* code = whisper_lang_str(id);
    if (full == nullptr || code == nullptr) continue;
    log->debug("Detected language {}", full);
    if (configured.empty()) return std::string(code);
    std::optional<core::Language> known;
    for (const auto& language : core::Language::all()) {
      const auto name = language.name();
      if (name.size() == std::strlen(full) &&
          std::equal(name.begin(), name.end(), full, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        known = language;
        break;
      }
    }
    if (!known) return std::nullopt;
    if (std::find(configured.begin(), configured.end(), *known) != configured.end()) return std::string(code);
  }
  return std::nullopt;
}

}  // namespace glimmerbox::audio::stt
