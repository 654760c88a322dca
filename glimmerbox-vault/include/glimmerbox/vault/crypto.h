#pragma once
// The vault's key hierarchy: password --Argon2id--> key-encryption key, which seals a random
// master key into vault.meta; the master key seals the files (file_format.h).
//
// Algorithms are the published ones: Argon2id version 0x13 (RFC 9106) with 64 MiB, 3 passes,
// 4 lanes and 32-byte output (libargon2: libsodium's Argon2 has neither 4 lanes nor a 32-byte
// salt), ChaCha20-Poly1305 IETF with a 96-bit nonce and no associated data (RFC 8439), random
// bytes from the operating system's generator. Every function is synchronous and thread-safe;
// key derivation takes a noticeable fraction of a second, so async callers run it on the
// blocking pool.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "glimmerbox/vault/secret_key.h"
#include "glimmerbox/vault/vault_error.h"
#include "glimmerbox/vault/vault_meta.h"

namespace glimmerbox::vault {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSaltSize = 32;
// Argon2id parameters, fixed by the key file format.
inline constexpr std::uint32_t kArgon2MemoryKib = 65536;
inline constexpr std::uint32_t kArgon2Passes = 3;
inline constexpr std::uint32_t kArgon2Lanes = 4;

using Nonce = std::array<std::uint8_t, kNonceSize>;

// Fills `out` from the system's cryptographically secure generator.
void random_bytes(std::span<std::uint8_t> out);

// Argon2id(password, salt); kCrypto "key derivation failed: {}" with the algorithm's message.
[[nodiscard]] VaultResult<SecretKey> derive_vault_key(std::string_view password,
                                                      std::span<const std::uint8_t, kSaltSize> salt);

// ChaCha20-Poly1305 ciphertext ‖ 16-byte tag (plaintext length + 16 bytes); the nonce is not in
// the output. Fails only for a plaintext beyond the cipher's length limit.
[[nodiscard]] VaultResult<std::vector<std::uint8_t>> encrypt_blob(const SecretKey& key, const Nonce& nonce,
                                                                  std::span<const std::uint8_t> plaintext);

// Opens nonce (12) ‖ ciphertext ‖ tag (16). kCrypto "data too short" for 27 bytes or fewer,
// kCrypto "decrypt failed (wrong key or corrupted): {}" when authentication fails.
[[nodiscard]] VaultResult<std::vector<std::uint8_t>> decrypt_blob(std::span<const std::uint8_t> blob,
                                                                  const SecretKey& key);

// The nonce of record `index` of a file: bytes 4..11 of the base nonce XORed with index as an
// unsigned 64-bit little-endian number; bytes 0..3 unchanged (record 0 uses the base itself).
[[nodiscard]] Nonce record_nonce(const Nonce& base, std::uint64_t index);

struct KeyMaterial {
  VaultMeta meta;
  SecretKey master_key;
};

// Set-up: a random salt and master key, the master key wrapped under Argon2id(password, salt)
// with a random nonce. The key-encryption key is wiped before returning.
[[nodiscard]] VaultResult<KeyMaterial> create_key_material(std::string_view password);

// Unlock: the master key wrapped in `meta`. Any failure to open it is kWrongPassword (a wrong
// password and a damaged key cannot be told apart); a plaintext that is not 32 bytes is
// kCrypto "invalid master key length".
[[nodiscard]] VaultResult<SecretKey> unwrap_master_key(const VaultMeta& meta, std::string_view password);

}  // namespace glimmerbox::vault
