#include "glimmerbox/audio/stt/qwen_model.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/sonaduct/qwen_asr.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::audio::stt {
namespace {

using base::ErrorCode;
using base::fail;
using base::Result;

constexpr std::string_view kQwenModelLogTarget = "sonaduct::qwen3_asr_corvane";
constexpr std::string_view kMarker = "<asr_text>";
constexpr std::string_view kLanguageTag = "language ";

qwen_context* ctx(void* context) { return static_cast<qwen_context*>(context); }

// The code point at `at` and the offset after it; malformed bytes count as one non-letter.
std::pair<UChar32, std::size_t> next_code_point(std::string_view text, std::size_t at) {
  int32_t i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  return {c, static_cast<std::size_t>(i)};
}

bool is_letter(UChar32 c) { return c >= 0 && u_isUAlphabetic(c); }

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, next] = next_code_point(text, begin);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    int32_t i = static_cast<int32_t>(end);
    UChar32 c = 0;
    U8_PREV(text.data(), static_cast<int32_t>(begin), i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(i);
  }
  return text.substr(begin, end - begin);
}

// Offset of the first code point at or after `at` that is not a letter (text.size() if none).
std::size_t skip_letters(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    auto [c, next] = next_code_point(text, at);
    if (!is_letter(c)) break;
    at = next;
  }
  return at;
}

}  // namespace

std::string extract_qwen_transcript(std::string_view raw) {
  if (const auto at = raw.find(kMarker); at != std::string_view::npos) {
    return std::string(trim_unicode(raw.substr(at + kMarker.size())));
  }
  // The engine already drops everything up to the marker, so a tag can only lead the text. Only
  // that leading tag goes: a spoken "English" later on is part of what was said.
  const std::string_view trimmed = trim_unicode(raw);
  if (trimmed.starts_with(kLanguageTag) && trimmed.size() > kLanguageTag.size()) {
    const std::size_t after_name = skip_letters(trimmed, kLanguageTag.size());
    if (after_name < trimmed.size()) return std::string(trim_unicode(trimmed.substr(after_name)));
  }
  return std::string(trimmed);
}

bool qwen_transcript_is_empty(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty() || base::ascii_lower(trimmed) == "language none") return true;
  return trimmed.starts_with(kLanguageTag) && skip_letters(trimmed, kLanguageTag.size()) == trimmed.size();
}

std::vector<float> resample_linear_16k(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty() || rate == 0) return {};
  const double r = 16000.0 / static_cast<double>(rate);
  const auto n = static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) * r));
  std::vector<float> out(n);
  const std::size_t last = samples.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(i) / r;
    const auto k = std::min(static_cast<std::size_t>(std::floor(p)), last);
    const std::size_t k1 = std::min(k + 1, last);
    const auto f = static_cast<float>(p - static_cast<double>(k));
    out[i] = f * samples[k1] + (1.0f - f) * samples[k];
  }
  return out;
}

QwenModel::~QwenModel() { qwen_free(ctx(context_)); }

void QwenModel::set_max_decode_tokens(int max_tokens) { qwen_set_max_decode_tokens(ctx(context_), max_tokens); }

Result<AsrTranscript> QwenModel::transcribe(std::span<const float> samples, std::uint32_t sample_rate) {
  std::vector<float> resampled;
  if (sample_rate != 16000) {
    resampled = resample_linear_16k(samples, sample_rate);
    samples = resampled;
  }
  // The engine counts samples in an int; the callers' segments last minutes, far below that.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(ErrorCode::kInvalidInput, "invalid audio: input too long for one call");
  }
  std::unique_ptr<char, decltype(&std::free)> raw(
      qwen_transcribe_audio(ctx(context_), samples.data(), static_cast<int>(samples.size())), &std::free);
  if (!raw) return fail(ErrorCode::kInternal, "qwen_transcribe_audio returned null");
  const std::string text = extract_qwen_transcript(base::utf8_lossy(raw.get()));
  raw.reset();

  qwen_stats stats{};
  qwen_get_stats(ctx(context_), &stats);
  if (stats.spans_cut > 0) {
    base::logger(kQwenModelLogTarget)
        ->warn("corvane-asr: {} of {} span(s) reached the decoding cap and were cut; the transcript is incomplete",
               stats.spans_cut, stats.spans);
  }
  const double seconds = static_cast<double>(samples.size()) / 16000.0;
  return AsrTranscript{text, {AsrSegment{text, 0.0, seconds}}};
}

int set_qwen_threads_for(int processors) {
  if (processors <= 1) return 0;
  qwen_set_threads(processors);
  base::logger(kQwenModelLogTarget)->info("corvane-asr: using {} threads", processors);
  return processors;
}

Result<std::unique_ptr<QwenModel>> load_qwen3_asr_model(std::string_view engine_id, const HubSettings& hub_settings,
                                                        std::shared_ptr<base::HttpClient> http, std::string_view source) {
  namespace fs = std::filesystem;
  const auto log = base::logger(kQwenModelLogTarget);
  if (engine_id.find("corvane") == std::string_view::npos) {
    return fail(ErrorCode::kNotFound,
                fmt::format("model not found: unknown model '{}'. available: parakeet-tdt-0.6b-v2, "
                            "parakeet-tdt-0.6b-v3, qwen3-asr-0.6b, whisper-*",
                            engine_id));
  }
  fs::path folder;
  if (is_local_model_source(source)) {
    folder = local_model_path(source);
    std::error_code ec;
    for (std::string_view file : {"config.json", "model.safetensors", "vocab.json", "merges.txt"}) {
      if (!fs::is_regular_file(folder / file, ec)) {
        return fail(ErrorCode::kNotFound, fmt::format("download failed: {}: not in {}", file, folder.string()));
      }
    }
  } else {
    if (!http) http = std::make_shared<base::HttpClient>();
    ModelHub hub(hub_settings, std::move(http));
    for (std::string_view file : {"config.json", "model.safetensors", "vocab.json", "merges.txt"}) {
      log->info("downloading {}", file);
      if (auto got = hub.get(source, file, kQwenModelRevision); !got) {
        return fail(got.error().code, fmt::format("download failed: {}: {}", file, got.error().message));
      }
    }
    (void)hub.get(source, "generation_config.json", kQwenModelRevision);  // optional
    auto config = hub.get(source, "config.json", kQwenModelRevision);
    if (!config) return fail(config.error().prefixed("download failed: "));
    folder = config->parent_path();
  }
  if (folder.empty()) return fail(ErrorCode::kInternal, "config.json has no parent dir");
  const std::string folder_text = folder.string();
  if (!base::is_valid_utf8(folder_text)) return fail(ErrorCode::kInvalidInput, "invalid model path (non-UTF8)");
  if (folder_text.find('\0') != std::string::npos) {
    return fail(ErrorCode::kInvalidInput, "model path contains null byte");
  }

  // Process-wide: every context shares the one pool, so it is set again on each load.
  (void)set_qwen_threads_for(qwen_cpu_count());
  qwen_context* context = qwen_load(folder_text.c_str());
  if (context == nullptr) return fail(ErrorCode::kInternal, fmt::format("qwen_load failed for {}", folder_text));
  qwen_set_segment_mode(context, kQwenSegmentSec, kQwenSearchSec);
  log->info("corvane-asr: loaded {}", folder_text);
  return std::unique_ptr<QwenModel>(new QwenModel(std::string(engine_id), context));
}

}  // namespace glimmerbox::audio::stt
