#pragma once
// The built-in Qwen3-ASR engine (sonaduct) as a speech model: its files fetched through the
// model hub, loaded with the engine's C interface, and its raw output turned into transcript
// text.
//
// The engine serialises every call behind one process-wide lock of its own (its worker pool and
// weight cache are shared), so a QwenModel may be used from any thread, but calls never overlap.
// Each transcription stands alone: nothing of one call carries over to the next.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/audio/stt/model_hub.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::base {
class HttpClient;
}

namespace glimmerbox::audio::stt {

inline constexpr std::string_view kQwenEngineId = "qwen3-asr-0.6b-corvane";
inline constexpr std::string_view kQwenModelRepo = "Qwen/Qwen3-ASR-0.6B";
inline constexpr std::string_view kQwenModelRevision = "main";
// Long inputs are cut at the quietest point within kQwenSearchSec of every kQwenSegmentSec, so
// a live 32-s input stays one span while long batches never run into the decoding cap.
inline constexpr float kQwenSegmentSec = 30.0f;
inline constexpr float kQwenSearchSec = 3.0f;

struct AsrSegment {
  std::string text;
  double start = 0.0;  // seconds
  double end = 0.0;
};

struct AsrTranscript {
  std::string text;
  std::vector<AsrSegment> segments;
};

// The transcript in the engine's raw output: the text after the first "<asr_text>" marker when
// there is one, else the text with one leading "language <Name>" tag removed (a tag with nothing
// after it is kept as it is); Unicode white space trimmed at both ends. Words such as "English"
// later in the text are speech and stay.
[[nodiscard]] std::string extract_qwen_transcript(std::string_view raw);

// Whether a transcript says nothing but a language: empty after trimming, "language none" in
// any letter case, or "language " followed only by letters. Such a transcript counts as empty.
[[nodiscard]] bool qwen_transcript_is_empty(std::string_view text);

// Linear interpolation to 16000 Hz: n = ceil(count * 16000 / rate) samples, output i taken
// between input floor(p) and the next one (never past the last) at p = i * rate / 16000.
[[nodiscard]] std::vector<float> resample_linear_16k(std::span<const float> samples, std::uint32_t rate);

class QwenModel {
 public:
  ~QwenModel();  // releases the engine context
  QwenModel(const QwenModel&) = delete;
  QwenModel& operator=(const QwenModel&) = delete;

  [[nodiscard]] std::string_view name() const { return name_; }

  // Transcribes mono samples at `sample_rate` (resampled to 16 kHz unless they are already).
  // Blocks for the whole inference. Fails only when the engine gives no answer:
  // "qwen_transcribe_audio returned null". A span cut at the decoding cap is logged as a
  // warning; the text up to the cut is kept.
  [[nodiscard]] base::Result<AsrTranscript> transcribe(std::span<const float> samples, std::uint32_t sample_rate);

  // Test hook: caps the tokens decoded per span (the engine's default and maximum is 2048).
  void set_max_decode_tokens(int max_tokens);

 private:
  friend base::Result<std::unique_ptr<QwenModel>> load_qwen3_asr_model(std::string_view, const HubSettings&,
                                                                       std::shared_ptr<base::HttpClient>,
                                                                       std::string_view);
  QwenModel(std::string name, void* context) : name_(std::move(name)), context_(context) {}

  std::string name_;
  void* context_;  // qwen_context*
};

// Sizes the engine's process-wide pool for a machine with `processors` logical processors, as
// every load does before the model is read: with more than one, asks for that many threads (the
// engine runs at most 16) and logs "corvane-asr: using <processors> threads"; with one, leaves
// the pool as it is and logs nothing. Returns the count asked for, or 0 when nothing was set.
int set_qwen_threads_for(int processors);

// Fetches config.json, model.safetensors, vocab.json and merges.txt (and, optionally,
// generation_config.json) of the model repository through the hub, sets the engine's thread
// count to the machine's processors and loads the folder. `engine_id` must contain "corvane".
// Errors: "model not found: unknown model '<id>'. ...", "download failed: <file>: <cause>",
// "qwen_load failed for <folder>" and the path checks' messages. Blocking: run on the blocking
// pool. `source` is the hub repository ("org/name"), or a local folder that already holds the
// files (is_local_model_source), which is loaded as it is.
[[nodiscard]] base::Result<std::unique_ptr<QwenModel>> load_qwen3_asr_model(std::string_view engine_id,
                                                                           const HubSettings& hub,
                                                                           std::shared_ptr<base::HttpClient> http,
                                                                           std::string_view source = kQwenModelRepo);

}  // namespace glimmerbox::audio::stt
