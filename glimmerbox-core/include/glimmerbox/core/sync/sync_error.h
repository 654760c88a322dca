#pragma once
// The one error type of the cloud sync client: a kind and a message. Its display text is the
// kind's prefix followed by the message ("authentication failed: unauthorized"); callers log
// it and the application shows it to the user.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace glimmerbox::core::sync {

enum class SyncErrorKind {
  kCrypto,          // key derivation, sealing or opening failed
  kKey,             // key material missing, of a wrong size, or keys not loaded
  kNetwork,         // transport failures, unreadable bodies, failed presigned transfers
  kAuth,            // status 401
  kServer,          // status 403, and failures the service reports in a readable answer
  kSerialization,   // an answer that is not the expected record; text that is not base64
  kDataCorruption,  // a downloaded blob with a wrong nonce length or a checksum mismatch
  kBlobNotFound,    // a requested blob that does not exist
  kIo,              // file-system errors
  kDatabase,        // local database failures of the engine's sync side
};

struct SyncError {
  SyncErrorKind kind = SyncErrorKind::kNetwork;
  std::string message;

  // "crypto error: ", "key error: ", "network error: ", "authentication failed: ",
  // "server error: ", "serialization error: ", "data corruption: ", "blob not found: ",
  // "io error: ", "database error: ".
  [[nodiscard]] static std::string_view prefix(SyncErrorKind kind);
  [[nodiscard]] std::string display() const { return std::string(prefix(kind)) + message; }

  friend bool operator==(const SyncError&, const SyncError&) = default;
};

template <class T = void>
using SyncResult = std::expected<T, SyncError>;

inline std::unexpected<SyncError> sync_fail(SyncErrorKind kind, std::string message) {
  return std::unexpected<SyncError>(SyncError{kind, std::move(message)});
}
inline std::unexpected<SyncError> sync_fail(SyncError error) { return std::unexpected<SyncError>(std::move(error)); }

}  // namespace glimmerbox::core::sync
