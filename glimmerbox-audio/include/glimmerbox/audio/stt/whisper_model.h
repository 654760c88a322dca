#pragma once
// What the local Whisper engine decides before whisper.cpp runs: which model file an engine
// choice needs, the language to decode in, the vocabulary prompt and the silence gate. Pure
// functions, thread-safe.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "glimmerbox/audio/stt/engine.h"
#include "glimmerbox/core/language.h"

namespace glimmerbox::audio::stt {

// The hub repository that publishes whisper.cpp's converted models, and its revision.
inline constexpr std::string_view kWhisperModelRepo = "ggerganov/whisper.cpp";
inline constexpr std::string_view kWhisperModelRevision = "main";

// "ggml-tiny.bin", ...; a choice that is not a Whisper one gets "ggml-large-v3-turbo-q8_0.bin".
[[nodiscard]] std::string_view whisper_model_file(EngineChoice choice);

// Segments quieter than this root mean square are not decoded.
inline constexpr float kWhisperSilenceRms = 0.015f;
// sqrt(mean of squares) in single precision; NaN for no samples (which is not "below").
[[nodiscard]] float whisper_rms(std::span<const float> samples);

// The replacement (else the word) of each entry joined by ", ", cut to at most 800 bytes at a
// character boundary; nullopt for an empty vocabulary.
[[nodiscard]] std::optional<std::string> whisper_initial_prompt(std::span<const VocabularyEntry> vocabulary);

// The code to decode in, from whisper.cpp's probability per language id (index = id): the most
// likely detected language when none is configured; else the most likely detected language that
// is configured, stopping at a detected language that is none of the 76 known ones. nullopt
// leaves the choice to whisper.cpp.
[[nodiscard]] std::optional<std::string> detect_language(std::span<const float> probabilities,
                                                         std::span<const core::Language> configured);

}  // namespace glimmerbox::audio::stt
