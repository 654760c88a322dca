#pragma once
// The encrypted file format GBVAULT1 and the in-place conversion of one file.
//
// Layout (integers little-endian):
//   0   8  magic "GBVAULT1"
//   8  12  base nonce, random for every encryption
//   20  .  records back to back up to the end of the file, each
//          4  L, the length of the sealed chunk that follows (u32)
//          L  ChaCha20-Poly1305 of one plaintext chunk, then its 16-byte tag (L = chunk + 16)
// The plaintext is cut into chunks of exactly 64 KiB, only the last may be shorter; an empty
// file has no record. Record i is sealed under the master key with record_nonce(base, i), so
// records cannot be reordered or moved between files without failing authentication. There is
// no record count: a reader accepts L up to 64 KiB + 16 + 1024 and stops at the end of the
// file. A file cut inside a record (inside its length or its sealed bytes) is refused; a cut
// exactly between two records cannot be told from a shorter file by this format.
//
// Conversion writes a sibling whose extension is replaced by "vault_tmp" (a.jpg -> a.vault_tmp,
// db.sqlite-wal -> db.vault_tmp), flushes it to disk and renames it over the source: the
// rename is the commit point, so a crash at any moment leaves either the old or the new file
// whole. Every failure before the rename leaves the source untouched and removes the
// temporary file; a failed rename leaves both. Two files that share a temporary name must not
// be converted at the same time. Functions are synchronous (blocking file I/O).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "glimmerbox/vault/secret_key.h"
#include "glimmerbox/vault/vault_error.h"

namespace glimmerbox::vault {

inline constexpr std::string_view kVaultMagic = "GBVAULT1";
inline constexpr std::size_t kVaultHeaderSize = 20;        // magic + base nonce
inline constexpr std::size_t kVaultChunkSize = 65536;      // plaintext bytes per record
inline constexpr std::uint32_t kMaxSealedChunk = 66576;    // largest L a reader accepts
inline constexpr std::string_view kVaultTmpExtension = ".vault_tmp";

// The temporary sibling used while converting `path`.
[[nodiscard]] std::filesystem::path vault_tmp_path(const std::filesystem::path& path);

// True when the first 8 bytes are the magic, false when they differ or the file is shorter;
// kIo when it cannot be opened or read (a missing file included). A database file that SQLite
// holds open in this process is plain: false without opening it, which would drop SQLite's locks.
// Every open of a file here goes through base::open_outside_sqlite, which refuses such a file.
[[nodiscard]] VaultResult<bool> is_vault_encrypted_file(const std::filesystem::path& path);

// True when the file was encrypted now, false when it already carried the magic (untouched).
[[nodiscard]] VaultResult<bool> encrypt_file_in_place(const std::filesystem::path& path, const SecretKey& master_key);

// True when the file was decrypted now, false when it carried no magic (untouched). Errors:
// kCrypto "bad magic header", "chunk {} too large: {} bytes", "decrypt chunk {} failed (wrong
// key or corrupted): {}"; kIo for a file cut inside a record and for file system failures.
[[nodiscard]] VaultResult<bool> decrypt_file_in_place(const std::filesystem::path& path, const SecretKey& master_key);

}  // namespace glimmerbox::vault
