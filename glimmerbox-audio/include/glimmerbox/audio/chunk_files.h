#pragma once
// Audio chunk files: each recorded segment is stored as AAC-LC at 64 kbit/s, one channel, in
// MP4 with its index at the front ("+faststart"), written by the ffmpeg program from raw
// little-endian float samples through a pipe. Blocking (a call runs one ffmpeg child and
// waits for it); thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::audio {

// "{device text}_{%Y-%m-%d_%H-%M-%S}.mp4" in `folder`, every '/' and '\' of the device text
// replaced by '_', the time in UTC (now when absent). When that file exists already (two
// segments of one device in the same second), "_2", "_3", ... is added after the time, so the
// device and time parts still read the same way.
[[nodiscard]] std::filesystem::path audio_chunk_file_path(const std::string& device_text,
                                                          const std::filesystem::path& folder,
                                                          std::optional<base::Timestamp> capture_time);

// The name an encoder writes `path` under until it is whole (core::kUnfinishedMediaSuffix added).
[[nodiscard]] std::filesystem::path audio_chunk_temp_path(const std::filesystem::path& path);

// "{stem}.mp4" in `folder`, or with "_2", "_3", ... after the stem while that name (or its
// temporary name) is taken.
[[nodiscard]] std::filesystem::path unused_audio_chunk_path(const std::filesystem::path& folder, const std::string& stem);

// What the name of a chunk file says: its device text ("name (input)" or "name (output)") and
// its capture second (UTC). Nothing for a name audio_chunk_file_path cannot make.
struct AudioChunkName {
  std::string device;
  base::Timestamp captured;
};
[[nodiscard]] std::optional<AudioChunkName> parse_audio_chunk_file_name(std::string_view file_name);

struct FfmpegRun {
  std::filesystem::path ffmpeg;           // empty: looked up like the rest of the engine does
  std::chrono::milliseconds timeout{120000};
};

// Encodes mono `samples` at `sample_rate` into a new file at `path`; an existing file is never
// overwritten ("cannot create {path}: the file exists", nothing run). The folder of `path` is
// made when missing, reached from its parent (the data folder) through real folders only: a
// link in its place refuses the chunk ("cannot create {path}: refusing to create ..."). The encoder writes the temporary name (audio_chunk_temp_path), which is
// renamed to `path` once the encode succeeded and removed when it failed. Fails when ffmpeg cannot be found or started, times out, or exits with a
// failure ("FFmpeg process failed with status: ..." with the end of its error output).
// Digital silence of the length and rate of the last silent input encoded by the same program
// is written from that file's bytes (ffmpeg writes the same bytes for the same input) without
// running ffmpeg: an idle device's segments cost no encoder. `known_silent`: the caller knows
// every sample is zero, so they are not looked at again.
[[nodiscard]] base::Result<void> encode_audio_chunk(std::span<const float> samples, std::uint32_t sample_rate,
                                                    const std::filesystem::path& path, const FfmpegRun& run = {},
                                                    bool known_silent = false);

struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
};

// Any audio file ffmpeg reads, as 16 kHz mono samples. The path is passed as a "file:" URL with
// only the file protocol allowed. "ffmpeg audio decode failed: {stderr}" when ffmpeg fails,
// "failed to run ffmpeg for audio decode: {cause}" when it cannot run.
[[nodiscard]] base::Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path,
                                                           const FfmpegRun& run = {});

}  // namespace glimmerbox::audio
