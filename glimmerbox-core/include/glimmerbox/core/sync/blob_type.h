#pragma once
// The kinds of cloud blobs and their JSON names.

#include <cstdint>
#include <optional>
#include <string_view>

namespace glimmerbox::core::sync {

enum class BlobType : std::uint8_t {
  kFrames,
  kAudio,
  kTranscripts,
  kOcr,
  kAccessibility,
  kInput,
  kPipeConfig,
};

// "frames", "audio", "transcripts", "ocr", "accessibility", "input", "pipe_config".
[[nodiscard]] std::string_view blob_type_name(BlobType type);
// The inverse; empty for any other text (case-sensitive).
[[nodiscard]] std::optional<BlobType> blob_type_from_name(std::string_view name);

}  // namespace glimmerbox::core::sync
