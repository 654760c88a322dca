#pragma once
// Segment mode for long audio: cuts at quiet points near every nominal segment length, and the
// joining of the segments' texts.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox::sonaduct {

inline constexpr std::size_t kMaxSegments = 127;
inline constexpr std::size_t kMinSegmentSamples = 8000;  // shorter segments are padded with zeros

// Sample positions 0 = c0 < c1 < ... < ck = n. Each inner cut is the centre of the first quietest
// 100 ms window (steps of 50 ms) within `search` samples of previous cut + `segment`; cutting
// stops when the rest fits in segment + search, or at kMaxSegments segments.
std::vector<std::size_t> segment_cuts(const float* samples, std::size_t n, std::size_t segment, std::size_t search);

// Shortens long pauses: 10 ms windows whose smoothed RMS stays below an adaptive threshold
// (1.8 x the lower quartile, within [0.002, 0.025]) are dropped after the first 0.6 s of each
// pause; bursts shorter than 50 ms count as silence, and speech keeps 30 ms on each side.
std::vector<float> trim_silence(const float* samples, std::size_t n);

// Appends one segment's text, with one space between words when neither side brings white space
// and the new text does not start with punctuation.
void join_segment_text(std::string& joined, std::string_view text);

}  // namespace glimmerbox::sonaduct
