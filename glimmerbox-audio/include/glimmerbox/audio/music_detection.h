#pragma once
// Silences the stretches of a 16 kHz input that sound like music, so background music is
// neither counted as speech nor transcribed. The input is judged in windows of 8000 samples
// (0.5 s) from its start; the remainder after the last whole window is left alone. A window is
// music when it is loud enough (RMS at least 0.01), tonal (spectral flatness below 0.7), steady
// in energy (coefficient of variation of its ten 800-sample RMS values below 0.3) and steady in
// zero-crossing rate (spread below 0.04). A window is silenced when at least 3 of the raw
// verdicts of itself and its two neighbours on each side say music. Pure; thread-safe.

#include <cstddef>
#include <span>
#include <vector>

namespace glimmerbox::audio {

inline constexpr std::size_t kMusicWindowSamples = 8000;

// The raw verdict of each whole window.
[[nodiscard]] std::vector<bool> music_windows(std::span<const float> samples);

// Window i is music when at least 3 raw verdicts among windows i-2..i+2 (cut at the ends) are.
[[nodiscard]] std::vector<bool> smooth_music_windows(const std::vector<bool>& raw);

// Sets every sample of each smoothed music window to 0. Callers pass inputs of at least one
// window.
void filter_music(std::span<float> samples);

}  // namespace glimmerbox::audio
