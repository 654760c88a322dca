#pragma once
// The sync key hierarchy and the blob cipher.
//
//   password --Argon2id(salt)--> key-encryption key --ChaCha20-Poly1305--> wrapped master key
//   master key --HMAC-SHA256("isaraijkqz-hvzh-onkb-amx-n0")--> data key (seals blobs)
//   master key --HMAC-SHA256("qqgvwzbzkd-mizk-rincli-zcx-x9")--> search key (search tokens)
//
// Argon2id is version 0x13 with 64 MiB, 3 passes, 4 lanes and a 32-byte output (libargon2,
// since libsodium's Argon2 has neither 4 lanes nor 32-byte salts); the parameters are fixed
// here, whatever the service reports. Blobs are ChaCha20-Poly1305 IETF (RFC 8439) with a fresh
// random 96-bit nonce each and no associated data; the nonce, the plaintext's SHA-256 and the
// search tokens travel beside the ciphertext. That format is what the sync service and every
// other device of the account read, so it stays as it is: the checksum is of the plaintext
// and unkeyed (it reveals whether two blobs hold the same bytes), and nothing binds a
// ciphertext to its blob type or time range. A change needs a new key version.
//
// Byte sequences are std::string (they go into HTTP bodies as they are). Base64 is the standard
// alphabet with "=" padding; decoding refuses missing padding and non-zero spare bits.
//
// Key material is overwritten with zeros when it is dropped (SyncKeys' destructor) and after
// each use of a key-encryption key. Every function is synchronous, pure apart from the random
// generator, and thread-safe; key derivation takes about a quarter of a second and 64 MiB, so
// coroutines call it on the blocking pool.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/core/sync/blob_type.h"
#include "glimmerbox/core/sync/sync_error.h"

namespace glimmerbox::core::sync {

inline constexpr std::size_t kSyncKeySize = 32;
inline constexpr std::size_t kSyncNonceSize = 12;
inline constexpr std::size_t kSyncSaltSize = 32;
inline constexpr std::size_t kSyncTagSize = 16;
inline constexpr std::uint32_t kArgon2MemoryKib = 65536;
inline constexpr std::uint32_t kArgon2Passes = 3;
inline constexpr std::uint32_t kArgon2Lanes = 4;

using SyncKeyBytes = std::array<std::uint8_t, kSyncKeySize>;
using SyncNonce = std::array<std::uint8_t, kSyncNonceSize>;
using SearchToken = std::array<std::uint8_t, 32>;

// The account's keys while sync is unlocked. Move-only; the moved-from and the destroyed value
// are zeros.
struct SyncKeys {
  SyncKeyBytes master_key{};
  SyncKeyBytes data_key{};
  SyncKeyBytes search_key{};
  std::uint32_t key_version = 0;

  SyncKeys() = default;
  SyncKeys(SyncKeys&& other) noexcept;
  SyncKeys& operator=(SyncKeys&& other) noexcept;
  SyncKeys(const SyncKeys&) = delete;
  SyncKeys& operator=(const SyncKeys&) = delete;
  ~SyncKeys();
};

// Overwrites every member with zeros.
void zeroize_sync_keys(SyncKeys& keys);

// The wrapped master key as the service stores it: base64 texts as received.
struct WrappedMasterKey {
  std::string salt;                  // 32 bytes, 44 characters
  std::string encrypted_master_key;  // 48 bytes (key and tag), 64 characters
  std::string master_key_nonce;      // 12 bytes, 16 characters
  std::uint32_t key_version = 1;
};

// A new account's keys and their wrapped form.
struct NewAccountKeys {
  WrappedMasterKey wrapped;
  SyncKeys keys;  // key version 1
};

struct EncryptedBlob {
  std::string ciphertext;                  // sealed plaintext followed by the 16-byte tag
  std::string checksum;                    // SHA-256 of the plaintext, lower-case hex
  std::vector<SearchToken> search_tokens;  // of the search text, in sorted word order
  std::uint64_t plaintext_size = 0;
  SyncNonce nonce{};
  BlobType blob_type = BlobType::kFrames;
};

struct DecryptedBlob {
  std::string plaintext;
  BlobType blob_type = BlobType::kFrames;
};

// Overwrites the text's bytes with zeros (a password done with), in a way the compiler keeps.
void wipe_text(std::string& text);

// Fills `out` from the operating system's secure generator.
void random_bytes(std::span<std::uint8_t> out);
[[nodiscard]] SyncNonce random_nonce();

// Argon2id as above; kCrypto "key derivation failed: {}" with the library's message.
[[nodiscard]] SyncResult<SyncKeyBytes> derive_password_key(std::string_view password,
                                                          std::span<const std::uint8_t, kSyncSaltSize> salt);
// The data and search keys of `master_key`, which is carried into the set with `key_version`.
[[nodiscard]] SyncKeys derive_sync_keys(const SyncKeyBytes& master_key, std::uint32_t key_version);

// ChaCha20-Poly1305 IETF: ciphertext followed by the tag. Blobs and the wrapped key use no
// associated data.
[[nodiscard]] SyncResult<std::string> aead_encrypt(const SyncKeyBytes& key, const SyncNonce& nonce,
                                                   std::string_view plaintext, std::string_view associated_data = {});
// kCrypto "decryption failed (authentication error): {}" for another key, an altered byte or a
// text shorter than the tag.
[[nodiscard]] SyncResult<std::string> aead_decrypt(const SyncKeyBytes& key, const SyncNonce& nonce,
                                                   std::string_view ciphertext, std::string_view associated_data = {});

[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// kSerialization "base64 decode error: {}".
[[nodiscard]] SyncResult<std::string> base64_decode(std::string_view text);

// A random salt, master key and nonce; the master key wrapped under Argon2id(password, salt);
// the keys of version 1. The key-encryption key and the raw master key copy are wiped.
[[nodiscard]] SyncResult<NewAccountKeys> wrap_new_master_key(std::string_view password);

// Decodes salt, wrapped key and nonce (kSerialization), checks the salt (32) and nonce (12)
// lengths (kKey "invalid salt length: expected 32, got N", "invalid nonce length: ..."),
// derives the key-encryption key, opens the master key (kCrypto for a wrong password) and
// checks its length (kKey "invalid master key length: ..."). The key-encryption key is wiped on
// every path.
[[nodiscard]] SyncResult<SyncKeys> unwrap_master_key(const WrappedMasterKey& wrapped, std::string_view password);

// Seals `plaintext` with the data key under a fresh nonce; tokens of `search_text` when given.
[[nodiscard]] SyncResult<EncryptedBlob> encrypt_sync_blob(const SyncKeys& keys, std::string_view plaintext,
                                                          BlobType type,
                                                          std::optional<std::string_view> search_text);
// The same, sealing `plaintext`'s own buffer in place (a chunk needs no second mebibyte).
[[nodiscard]] SyncResult<EncryptedBlob> encrypt_owned_sync_blob(const SyncKeys& keys, std::string plaintext,
                                                                BlobType type,
                                                                std::optional<std::string_view> search_text);

// Decodes the nonce (kSerialization), checks its length (kDataCorruption "invalid nonce
// length: expected 12, got N"), opens with the data key (kCrypto), then compares the
// plaintext's SHA-256 with `checksum` as exact text (kDataCorruption "checksum mismatch:
// expected X, got Y"). Nothing of the plaintext is returned on failure.
[[nodiscard]] SyncResult<DecryptedBlob> decrypt_sync_blob(const SyncKeys& keys, std::string_view ciphertext,
                                                          std::string_view nonce_base64, std::string_view checksum,
                                                          BlobType type);

// The words of `text`: split at Unicode White_Space and the 32 ASCII punctuation characters,
// each lower-cased with full Unicode lower-casing and kept when that is 3 bytes or more.
[[nodiscard]] std::vector<std::string> tokenize_search_words(std::string_view text);
// HMAC-SHA256 with the search key over `word` lower-cased and stripped of white space.
[[nodiscard]] SearchToken search_token(const SyncKeyBytes& search_key, std::string_view word);
// The tokens as a JSON array of their base64 texts (which need no escaping), added to the end
// of `out` in one piece: a chunk's body holds thousands.
void append_base64_array(std::string& out, std::span<const SearchToken> tokens);
// The tokens of the distinct words of `text`, in ascending byte order of the words.
[[nodiscard]] std::vector<SearchToken> search_tokens_of(const SyncKeyBytes& search_key, std::string_view text);
// The tokens of `words`, in their order: one HMAC each, all on the key's pads hashed once. The
// words must be lower-case and hold no white space already, as search_tokens_of's are.
[[nodiscard]] std::vector<SearchToken> search_tokens_of_words(const SyncKeyBytes& search_key,
                                                              std::span<const std::string_view> words);

}  // namespace glimmerbox::core::sync
