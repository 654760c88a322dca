#include "glimmerbox/core/sync/blob_type.h"

#include <array>
#include <utility>

#include "glimmerbox/core/sync/sync_error.h"

namespace glimmerbox::core::sync {

namespace {
constexpr std::array<std::pair<BlobType, std::string_view>, 7> kBlobTypeNames{{
    {BlobType::kFrames, "frames"},
    {BlobType::kAudio, "audio"},
    {BlobType::kTranscripts, "transcripts"},
    {BlobType::kOcr, "ocr"},
    {BlobType::kAccessibility, "accessibility"},
    {BlobType::kInput, "input"},
    {BlobType::kPipeConfig, "pipe_config"},
}};
}  // namespace

std::string_view blob_type_name(BlobType type) { return kBlobTypeNames[static_cast<std::size_t>(type)].second; }

std::optional<BlobType> blob_type_from_name(std::string_view name) {
  for (const auto& [type, text] : kBlobTypeNames) {
    if (text == name) return type;
  }
  return std::nullopt;
}

std::string_view SyncError::prefix(SyncErrorKind kind) {
  switch (kind) {
    case SyncErrorKind::kCrypto: return "crypto error: ";
    case SyncErrorKind::kKey: return "key error: ";
    case SyncErrorKind::kNetwork: return "network error: ";
    case SyncErrorKind::kAuth: return "authentication failed: ";
    case SyncErrorKind::kServer: return "server error: ";
    case SyncErrorKind::kSerialization: return "serialization error: ";
    case SyncErrorKind::kDataCorruption: return "data corruption: ";
    case SyncErrorKind::kBlobNotFound: return "blob not found: ";
    case SyncErrorKind::kIo: return "io error: ";
    case SyncErrorKind::kDatabase: return "database error: ";
  }
  return "error: ";
}

}  // namespace glimmerbox::core::sync
