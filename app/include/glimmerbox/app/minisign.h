#pragma once
// Release signatures in the minisign format, checked with libsodium's Ed25519.
//
// A public key is "Ed" + an 8-byte key id + a 32-byte Ed25519 key, in base64 (the second line of
// a minisign .pub file; the whole file is accepted too). A signature file has four lines:
//
//   untrusted comment: <anything>
//   base64("ED" or "Ed", key id, 64-byte signature)
//   trusted comment: <text>
//   base64(64-byte signature of the signature bytes followed by the trusted comment's text)
//
// "ED" signs the BLAKE2b-512 hash of the file (minisign's default), "Ed" the file itself. Both
// signatures must verify against the key, and the key ids must agree: a file signed by another
// key, a changed byte of the file, or an edited trusted comment are all refused.
//
// Thread-safe: plain functions over their arguments.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key of a base64 line or of a whole .pub file; fails with "invalid public key: <why>".
[[nodiscard]] base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks `signature_file` (the .sig text) for the file at `path`, read in pieces. Fails with
// "signature verification failed: <why>" (kPermissionDenied) when anything does not match, or
// an I/O error when the file cannot be read.
[[nodiscard]] base::Result<void> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_file,
                                                      const std::filesystem::path& path);

}  // namespace glimmerbox::app
