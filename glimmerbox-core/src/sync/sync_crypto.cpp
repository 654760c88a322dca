#include "glimmerbox/core/sync/sync_crypto.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include <argon2.h>
#include <emmintrin.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "glimmerbox/core/unicode_case.h"

namespace glimmerbox::core::sync {

namespace {

constexpr std::string_view kDataKeyLabel = "isaraijkqz-hvzh-onkb-amx-n0";
constexpr std::string_view kSearchKeyLabel = "qqgvwzbzkd-mizk-rincli-zcx-x9";

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kSyncKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kSyncNonceSize);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kSyncTagSize);

void ensure_sodium() {
  // -1 means the system gave no randomness source; going on would produce predictable keys.
  static const int kReady = sodium_init();
  if (kReady < 0) std::abort();
}

// A key-encryption key or a raw master key copy, wiped whatever path leaves the function.
struct WipedKey {
  SyncKeyBytes bytes{};
  WipedKey() = default;
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

struct WipedText {
  std::string bytes;
  ~WipedText() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

std::string length_mismatch(std::string_view what, std::size_t expected, std::size_t got) {
  return "invalid " + std::string(what) + " length: expected " + std::to_string(expected) + ", got " +
         std::to_string(got);
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(std::string_view bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
  return out;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// SHA-256 goes through OpenSSL's block function, which uses the CPU's SHA instructions where
// there are any: on a 1 MiB chunk that is about five times libsodium's portable code, and the
// checksum is most of what sealing a chunk costs. OpenSSL 3 marks the SHA256_* calls as
// deprecated in favour of EVP, whose per-call set-up would cost more than hashing a word; the
// low-level calls stay supported and are kept to this block.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using Sha256Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

void sha256_into(std::string_view bytes, Sha256Digest& out) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(out.data(), &ctx);
  sodium_memzero(&ctx, sizeof ctx);
}

// HMAC-SHA256 (RFC 2104) with the key's inner and outer pads hashed once: each message then
// costs two block compressions when it is shorter than 56 bytes (a word).
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const std::uint8_t> key) {
    std::array<std::uint8_t, SHA256_CBLOCK> block{};
    if (key.size() > block.size()) {
      Sha256Digest hashed{};
      sha256_into(as_text(key), hashed);
      std::copy(hashed.begin(), hashed.end(), block.begin());
      sodium_memzero(hashed.data(), hashed.size());
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<std::uint8_t, SHA256_CBLOCK> pad{};
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad.data(), pad.size());
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad.data(), pad.size());
    sodium_memzero(pad.data(), pad.size());
    sodium_memzero(block.data(), block.size());
  }
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;
  ~HmacSha256Key() {
    sodium_memzero(&inner_, sizeof inner_);
    sodium_memzero(&outer_, sizeof outer_);
  }

  void mac(std::string_view data, std::uint8_t* out /* 32 bytes */) const {
    SHA256_CTX ctx = inner_;
    SHA256_Update(&ctx, data.data(), data.size());
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> inner_digest{};
    SHA256_Final(inner_digest.data(), &ctx);
    ctx = outer_;
    SHA256_Update(&ctx, inner_digest.data(), inner_digest.size());
    SHA256_Final(out, &ctx);
    sodium_memzero(&ctx, sizeof ctx);
    sodium_memzero(inner_digest.data(), inner_digest.size());
  }

  // The MACs of many messages, `out[i]` for `data[i]`. A word (up to 55 bytes) costs two block
  // compressions on the pads' saved states, with the padding laid out here for a batch of
  // words at a time: SHA256_Final's bookkeeping, copies and wipes would cost more than the
  // compressions themselves, and a block is read by the compression only well after it was
  // written (a block built byte by byte and read at once stalls the load on the stores).
  void mac_all(std::span<const std::string_view> data, SearchToken* out) const {
    constexpr std::size_t kBatch = 64;
    struct Block {
      alignas(16) std::array<std::uint8_t, SHA256_CBLOCK> bytes;
    };
    std::array<Block, kBatch> blocks{};
    SHA256_CTX ctx = inner_;
    for (std::size_t from = 0; from < data.size(); from += kBatch) {
      const std::size_t count = std::min(kBatch, data.size() - from);
      std::size_t short_words = 0;
      std::array<std::size_t, kBatch> which{};
      for (std::size_t i = 0; i < count; ++i) {
        const std::string_view word = data[from + i];
        if (word.size() > kOneBlockMax) {
          mac(word, out[from + i].data());
          continue;
        }
        auto& block = blocks[short_words].bytes;
        block.fill(0);
        std::memcpy(block.data(), word.data(), word.size());
        block[word.size()] = 0x80;
        put_bit_length(block, (SHA256_CBLOCK + word.size()) * 8);
        which[short_words++] = from + i;
      }
      for (std::size_t i = 0; i < short_words; ++i) {
        std::memcpy(ctx.h, inner_.h, sizeof ctx.h);
        SHA256_Transform(&ctx, blocks[i].bytes.data());
        auto& block = blocks[i].bytes;
        block.fill(0);
        for (std::size_t w = 0; w < 8; ++w) put_big_endian32(block.data() + 4 * w, ctx.h[w]);
        block[SHA256_DIGEST_LENGTH] = 0x80;
        put_bit_length(block, (SHA256_CBLOCK + SHA256_DIGEST_LENGTH) * 8);
      }
      for (std::size_t i = 0; i < short_words; ++i) {
        std::memcpy(ctx.h, outer_.h, sizeof ctx.h);
        SHA256_Transform(&ctx, blocks[i].bytes.data());
        std::uint8_t* token = out[which[i]].data();
        for (std::size_t w = 0; w < 8; ++w) put_big_endian32(token + 4 * w, ctx.h[w]);
      }
    }
    sodium_memzero(blocks.data(), sizeof blocks);
    sodium_memzero(&ctx, sizeof ctx);
  }

 private:
  // The longest message whose inner hash, after the key's pad, is a single padded block.
  static constexpr std::size_t kOneBlockMax = SHA256_CBLOCK - 9;

  static void put_big_endian32(std::uint8_t* at, std::uint32_t value) {
    value = __builtin_bswap32(value);
    std::memcpy(at, &value, sizeof value);
  }
  static void put_bit_length(std::array<std::uint8_t, SHA256_CBLOCK>& block, std::uint64_t bits) {
    bits = __builtin_bswap64(bits);
    std::memcpy(block.data() + SHA256_CBLOCK - 8, &bits, sizeof bits);
  }

  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

#pragma GCC diagnostic pop

// The 32 ASCII punctuation characters: ! to /, : to @, [ to `, { to ~.
constexpr bool is_ascii_punctuation(UChar32 c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// ASCII's White_Space characters are U+0009 to U+000D and the blank.
constexpr bool is_ascii_separator(UChar32 c) {
  return is_ascii_punctuation(c) || (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

constexpr std::array<bool, 128> kAsciiSeparators = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) table[static_cast<std::size_t>(c)] = is_ascii_separator(c);
  return table;
}();

bool is_separator(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return kAsciiSeparators[static_cast<std::size_t>(c)];
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}

// Leading and trailing White_Space removed (words never have any; search_token may be given
// any text).
std::string_view trim_white_space(std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(data, next, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(data, 0, previous, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

SyncKeys::SyncKeys(SyncKeys&& other) noexcept
    : master_key(other.master_key), data_key(other.data_key), search_key(other.search_key),
      key_version(other.key_version) {
  zeroize_sync_keys(other);
}

SyncKeys& SyncKeys::operator=(SyncKeys&& other) noexcept {
  if (this != &other) {
    master_key = other.master_key;
    data_key = other.data_key;
    search_key = other.search_key;
    key_version = other.key_version;
    zeroize_sync_keys(other);
  }
  return *this;
}

SyncKeys::~SyncKeys() { zeroize_sync_keys(*this); }

void zeroize_sync_keys(SyncKeys& keys) {
  sodium_memzero(keys.master_key.data(), keys.master_key.size());
  sodium_memzero(keys.data_key.data(), keys.data_key.size());
  sodium_memzero(keys.search_key.data(), keys.search_key.size());
  sodium_memzero(&keys.key_version, sizeof keys.key_version);
}

void wipe_text(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

SyncNonce random_nonce() {
  SyncNonce nonce{};
  random_bytes(nonce);
  return nonce;
}

SyncResult<SyncKeyBytes> derive_password_key(std::string_view password,
                                            std::span<const std::uint8_t, kSyncSaltSize> salt) {
  SyncKeyBytes key{};
  const int rc = argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(), password.size(),
                                   salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    return sync_fail(SyncErrorKind::kCrypto, std::string("key derivation failed: ") + argon2_error_message(rc));
  }
  return key;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  HmacSha256Key(key).mac(data, out.data());
  return out;
}

SyncKeys derive_sync_keys(const SyncKeyBytes& master_key, std::uint32_t key_version) {
  SyncKeys keys;
  keys.master_key = master_key;
  keys.data_key = hmac_sha256(master_key, kDataKeyLabel);
  keys.search_key = hmac_sha256(master_key, kSearchKeyLabel);
  keys.key_version = key_version;
  return keys;
}

namespace {

// `plaintext` sealed into a new string of the sealed size (ciphertext, then the tag) in one
// pass: libsodium's detached form writes the ciphertext and the tag where it is told, so
// nothing is copied first and the string never grows.
SyncResult<std::string> aead_seal_copy(const SyncKeyBytes& key, const SyncNonce& nonce, std::string_view plaintext,
                                       std::string_view associated_data) {
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return sync_fail(SyncErrorKind::kCrypto, "encryption failed: plaintext too long for the cipher");
  }
  bool refused = false;
  std::string sealed;
  // The size given back is the sealed size itself: g++ 12's library hands `op` the capacity,
  // which may be larger, in place of the size asked for.
  const std::size_t sealed_size = plaintext.size() + kSyncTagSize;
  sealed.resize_and_overwrite(sealed_size, [&](char* out, std::size_t) {
    unsigned long long tag_size = 0;
    refused = crypto_aead_chacha20poly1305_ietf_encrypt_detached(
                  reinterpret_cast<unsigned char*>(out), reinterpret_cast<unsigned char*>(out + plaintext.size()),
                  &tag_size, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                  reinterpret_cast<const unsigned char*>(associated_data.data()), associated_data.size(), nullptr,
                  nonce.data(), key.data()) != 0 ||
              tag_size != kSyncTagSize;
    return sealed_size;
  });
  if (refused) return sync_fail(SyncErrorKind::kCrypto, "encryption failed: the cipher refused the input");
  return sealed;
}

// Seals `text`'s own buffer when it has room for the tag (the ciphertext written over the
// plaintext), else into a new one: sealing in place and then appending the tag would copy the
// whole chunk once more as the string grows, and a provider's chunk is made to its size.
SyncResult<void> aead_seal_owned(const SyncKeyBytes& key, const SyncNonce& nonce, std::string& text) {
  if (text.capacity() < text.size() + kSyncTagSize) {
    SyncResult<std::string> sealed = aead_seal_copy(key, nonce, text, {});
    if (!sealed) return sync_fail(std::move(sealed.error()));
    text.swap(*sealed);
    return {};
  }
  if (text.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return sync_fail(SyncErrorKind::kCrypto, "encryption failed: plaintext too long for the cipher");
  }
  auto* bytes = reinterpret_cast<unsigned char*>(text.data());
  std::array<unsigned char, kSyncTagSize> tag{};
  unsigned long long tag_size = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(bytes, tag.data(), &tag_size, bytes, text.size(), nullptr, 0,
                                                         nullptr, nonce.data(), key.data()) != 0 ||
      tag_size != tag.size()) {
    return sync_fail(SyncErrorKind::kCrypto, "encryption failed: the cipher refused the input");
  }
  text.append(reinterpret_cast<const char*>(tag.data()), tag.size());  // into the room there is
  return {};
}

}  // namespace

SyncResult<std::string> aead_encrypt(const SyncKeyBytes& key, const SyncNonce& nonce, std::string_view plaintext,
                                     std::string_view associated_data) {
  return aead_seal_copy(key, nonce, plaintext, associated_data);
}

SyncResult<std::string> aead_decrypt(const SyncKeyBytes& key, const SyncNonce& nonce, std::string_view ciphertext,
                                     std::string_view associated_data) {
  ensure_sodium();
  if (ciphertext.size() < kSyncTagSize) {
    return sync_fail(SyncErrorKind::kCrypto, "decryption failed (authentication error): ciphertext shorter than the tag");
  }
  std::string plain(ciphertext.size() - kSyncTagSize, '\0');
  unsigned long long plain_size = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
                                                reinterpret_cast<const unsigned char*>(ciphertext.data()),
                                                ciphertext.size(),
                                                reinterpret_cast<const unsigned char*>(associated_data.data()),
                                                associated_data.size(), nonce.data(), key.data()) != 0) {
    return sync_fail(SyncErrorKind::kCrypto, "decryption failed (authentication error): the tag does not match");
  }
  plain.resize(plain_size);
  return plain;
}

std::string sha256_hex(std::string_view bytes) {
  ensure_sodium();
  Sha256Digest digest{};
  sha256_into(bytes, digest);
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

namespace {

constexpr std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits, the first in the lower byte: a chunk's /upload body is
// some 700 KB of token base64, and two look-ups for three bytes in place of four take a third
// off writing it. 8 KiB, which stay in the cache while a body is written.
constexpr std::array<std::uint16_t, 4096> kBase64Pairs = [] {
  std::array<std::uint16_t, 4096> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) {
    pairs[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kBase64Alphabet[v >> 6]) |
                                          static_cast<unsigned char>(kBase64Alphabet[v & 63]) << 8);
  }
  return pairs;
}();

// base64 of `bytes` written at `to`; returns the end. Table look-ups: unlike libsodium's
// encoder this is not constant-time, which is of no matter here, as everything encoded
// (tokens, nonces, salts, ciphertext) is sent to the service as it is; libsodium's took a third
// of a chunk's upload request.
char* write_base64(char* to, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    const std::uint16_t high = kBase64Pairs[v >> 12];
    const std::uint16_t low = kBase64Pairs[v & 0xFFF];
    std::memcpy(to, &high, 2);  // little-endian x86-64 only: the first character first
    std::memcpy(to + 2, &low, 2);
    to += 4;
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0U);
    *to++ = kBase64Alphabet[(v >> 18) & 63];
    *to++ = kBase64Alphabet[(v >> 12) & 63];
    *to++ = two ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *to++ = '=';
  }
  return to;
}

}  // namespace

void append_base64_array(std::string& out, std::span<const SearchToken> tokens) {
  constexpr std::size_t kQuoted = base64_length(std::tuple_size_v<SearchToken>) + 2;
  const std::size_t at = out.size();
  out.resize(at + 2 + tokens.size() * (kQuoted + 1) - (tokens.empty() ? 0 : 1));
  char* to = out.data() + at;
  *to++ = '[';
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) *to++ = ',';
    *to++ = '"';
    to = write_base64(to, tokens[i]);
    *to++ = '"';
  }
  *to = ']';
}

std::string base64_encode(std::string_view bytes) {
  std::string out(base64_length(bytes.size()), '\0');
  write_base64(out.data(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return out;
}

SyncResult<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  if (text.size() % 4 != 0) {
    return sync_fail(SyncErrorKind::kSerialization, "base64 decode error: invalid length " + std::to_string(text.size()));
  }
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    const std::size_t at = end == nullptr ? 0 : static_cast<std::size_t>(end - text.data());
    return sync_fail(SyncErrorKind::kSerialization, "base64 decode error: invalid symbol at offset " + std::to_string(at));
  }
  out.resize(length);
  // Only the canonical text of these bytes is accepted: spare bits must be zero.
  if (base64_encode(out) != text) {
    return sync_fail(SyncErrorKind::kSerialization, "base64 decode error: non-zero trailing bits");
  }
  return out;
}

SyncResult<NewAccountKeys> wrap_new_master_key(std::string_view password) {
  std::array<std::uint8_t, kSyncSaltSize> salt{};
  random_bytes(salt);
  WipedKey master;
  random_bytes(master.bytes);
  const SyncNonce nonce = random_nonce();
  WipedKey kek;
  SyncResult<SyncKeyBytes> derived = derive_password_key(password, salt);
  if (!derived) return sync_fail(std::move(derived.error()));
  kek.bytes = *derived;
  sodium_memzero(derived->data(), derived->size());
  SyncResult<std::string> sealed = aead_encrypt(kek.bytes, nonce, as_text(master.bytes));
  if (!sealed) return sync_fail(std::move(sealed.error()));
  NewAccountKeys out;
  out.wrapped.salt = base64_encode(as_text(salt));
  out.wrapped.encrypted_master_key = base64_encode(*sealed);
  out.wrapped.master_key_nonce = base64_encode(as_text(nonce));
  out.wrapped.key_version = 1;
  out.keys = derive_sync_keys(master.bytes, 1);
  return out;
}

SyncResult<SyncKeys> unwrap_master_key(const WrappedMasterKey& wrapped, std::string_view password) {
  SyncResult<std::string> salt = base64_decode(wrapped.salt);
  if (!salt) return sync_fail(std::move(salt.error()));
  SyncResult<std::string> sealed = base64_decode(wrapped.encrypted_master_key);
  if (!sealed) return sync_fail(std::move(sealed.error()));
  SyncResult<std::string> nonce = base64_decode(wrapped.master_key_nonce);
  if (!nonce) return sync_fail(std::move(nonce.error()));
  if (salt->size() != kSyncSaltSize) return sync_fail(SyncErrorKind::kKey, length_mismatch("salt", kSyncSaltSize, salt->size()));
  if (nonce->size() != kSyncNonceSize) {
    return sync_fail(SyncErrorKind::kKey, length_mismatch("nonce", kSyncNonceSize, nonce->size()));
  }
  const auto salt_bytes = to_array<kSyncSaltSize>(*salt);
  WipedKey kek;
  SyncResult<SyncKeyBytes> derived = derive_password_key(password, salt_bytes);
  if (!derived) return sync_fail(std::move(derived.error()));
  kek.bytes = *derived;
  sodium_memzero(derived->data(), derived->size());
  SyncResult<std::string> opened = aead_decrypt(kek.bytes, to_array<kSyncNonceSize>(*nonce), *sealed);
  if (!opened) return sync_fail(std::move(opened.error()));
  const WipedText master{std::move(*opened)};
  if (master.bytes.size() != kSyncKeySize) {
    return sync_fail(SyncErrorKind::kKey, length_mismatch("master key", kSyncKeySize, master.bytes.size()));
  }
  WipedKey master_key;
  master_key.bytes = to_array<kSyncKeySize>(master.bytes);
  return derive_sync_keys(master_key.bytes, wrapped.key_version);
}

namespace {

// The blob of `plaintext` but for its ciphertext, which `seal` makes under the blob's nonce.
template <class Seal>
SyncResult<EncryptedBlob> seal_blob(const SyncKeys& keys, std::string_view plaintext, BlobType type,
                                    std::optional<std::string_view> search_text, Seal seal) {
  EncryptedBlob blob;
  blob.nonce = random_nonce();
  blob.checksum = sha256_hex(plaintext);
  blob.plaintext_size = plaintext.size();
  if (search_text) blob.search_tokens = search_tokens_of(keys.search_key, *search_text);
  SyncResult<std::string> sealed = seal(blob.nonce);
  if (!sealed) return sync_fail(std::move(sealed.error()));
  blob.ciphertext = std::move(*sealed);
  blob.blob_type = type;
  return blob;
}

}  // namespace

SyncResult<EncryptedBlob> encrypt_owned_sync_blob(const SyncKeys& keys, std::string plaintext, BlobType type,
                                                  std::optional<std::string_view> search_text) {
  return seal_blob(keys, plaintext, type, search_text, [&](const SyncNonce& nonce) -> SyncResult<std::string> {
    if (SyncResult<void> sealed = aead_seal_owned(keys.data_key, nonce, plaintext); !sealed) {
      wipe_text(plaintext);
      return sync_fail(std::move(sealed.error()));
    }
    return std::move(plaintext);
  });
}

SyncResult<EncryptedBlob> encrypt_sync_blob(const SyncKeys& keys, std::string_view plaintext, BlobType type,
                                            std::optional<std::string_view> search_text) {
  return seal_blob(keys, plaintext, type, search_text,
                   [&](const SyncNonce& nonce) { return aead_seal_copy(keys.data_key, nonce, plaintext, {}); });
}

SyncResult<DecryptedBlob> decrypt_sync_blob(const SyncKeys& keys, std::string_view ciphertext,
                                            std::string_view nonce_base64, std::string_view checksum, BlobType type) {
  SyncResult<std::string> nonce = base64_decode(nonce_base64);
  if (!nonce) return sync_fail(std::move(nonce.error()));
  if (nonce->size() != kSyncNonceSize) {
    return sync_fail(SyncErrorKind::kDataCorruption, length_mismatch("nonce", kSyncNonceSize, nonce->size()));
  }
  SyncResult<std::string> plain = aead_decrypt(keys.data_key, to_array<kSyncNonceSize>(*nonce), ciphertext);
  if (!plain) return sync_fail(std::move(plain.error()));
  const std::string computed = sha256_hex(*plain);
  if (computed != checksum) {
    sodium_memzero(plain->data(), plain->size());
    return sync_fail(SyncErrorKind::kDataCorruption,
                     "checksum mismatch: expected " + std::string(checksum) + ", got " + computed);
  }
  return DecryptedBlob{std::move(*plain), type};
}

namespace {

// Calls `emit(word, copied)` with each word of `text` lower-cased: a view into `text` when the
// piece is lower-case ASCII already (`copied` false), else a view into a scratch buffer, valid
// until the next call (`copied` true).
template <class Emit>
void for_each_search_word(std::string_view text, Emit emit) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::string scratch;
  std::int32_t start = 0;
  std::int32_t at = 0;
  bool ascii = true;   // the current piece: ASCII pieces are lower-cased without ICU
  bool upper = false;  // and need no copy unless they hold a capital
  const auto flush = [&](std::int32_t end) {
    if (end - start < (ascii ? 3 : 1)) return;
    const std::string_view piece = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    if (ascii && !upper) {
      emit(piece, false);
      return;
    }
    if (ascii) {
      scratch.assign(piece);
      for (char& ch : scratch) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
    } else {
      scratch = to_lower_unicode(piece);
    }
    if (scratch.size() >= 3) emit(std::string_view(scratch), true);
  };
  while (at < length) {
    // Sixteen ASCII bytes at a time: the separators' positions as a bit mask, visited word by
    // word, instead of a test a byte. A block with any other byte goes through the loop below.
    if (at + 16 <= length) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      if (_mm_movemask_epi8(block) == 0) {
        const auto in = [&](char lo, char hi) {
          return _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8(static_cast<char>(lo - 1))),
                               _mm_cmplt_epi8(block, _mm_set1_epi8(static_cast<char>(hi + 1))));
        };
        const __m128i separators = _mm_or_si128(
            _mm_or_si128(in(0x09, 0x0D), in(0x20, 0x2F)),
            _mm_or_si128(_mm_or_si128(in(0x3A, 0x40), in(0x5B, 0x60)), in(0x7B, 0x7E)));
        auto separator_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(separators));
        const auto upper_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(in('A', 'Z')));
        std::uint32_t from = 0;  // the first bit of the block not yet looked at
        while (separator_bits != 0) {
          const auto bit = static_cast<std::uint32_t>(__builtin_ctz(separator_bits));
          if ((upper_bits >> from) & ((1U << (bit - from)) - 1U)) upper = true;
          flush(at + static_cast<std::int32_t>(bit));
          start = at + static_cast<std::int32_t>(bit) + 1;
          ascii = true;
          upper = false;
          from = bit + 1;
          separator_bits &= separator_bits - 1;
        }
        if (from < 16 && (upper_bits >> from) != 0) upper = true;
        at += 16;
        continue;
      }
    }
    const std::int32_t here = at;
    UChar32 c = data[at];
    if (c < 0x80) {
      // Most text is ASCII: one table look-up a byte.
      ++at;
      if (!kAsciiSeparators[static_cast<std::size_t>(c)]) {
        if (c >= 'A' && c <= 'Z') upper = true;
        continue;
      }
    } else {
      U8_NEXT(data, at, length, c);
    }
    if (is_separator(c)) {
      flush(here);
      start = at;
      ascii = true;
      upper = false;
    } else if (c >= 0x80 || c < 0) {
      ascii = false;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    }
  }
  flush(length);
}

}  // namespace

std::vector<std::string> tokenize_search_words(std::string_view text) {
  std::vector<std::string> words;
  for_each_search_word(text, [&](std::string_view word, bool) { words.emplace_back(word); });
  return words;
}

SearchToken search_token(const SyncKeyBytes& search_key, std::string_view word) {
  const std::string lower = to_lower_unicode(word);
  return hmac_sha256(search_key, trim_white_space(lower));
}

namespace {

// The distinct words of a text. A chunk of a mebibyte holds some 130,000 words of which a few
// thousand differ, so this is an open-addressing table of 8-byte slots (32 bits of hash and the
// word's index) over a list of views: the slots stay in the cache, and a word that is a view
// into the text is kept as it is; a lower-cased copy is kept in `copies_` (whose strings never
// move).
class DistinctWords {
 public:
  // Room for the distinct words of about `text_bytes` of text without growing (a guess: one
  // distinct word in 64 bytes).
  explicit DistinctWords(std::size_t text_bytes) {
    std::size_t slots = 4096;
    while (slots < text_bytes / 32 && slots < (std::size_t{1} << 22)) slots *= 2;
    slots_.assign(slots, Slot{});
    words_.reserve(slots / 2);
  }

  void add(std::string_view word, bool is_scratch) {
    if ((words_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t prefix = prefix_of(word);
    const std::uint64_t hash = hash_of(word, prefix);
    const std::uint32_t tag = tag_of(hash, word.size());
    std::size_t at = static_cast<std::size_t>(hash) & (slots_.size() - 1);
    // A slot holds the prefix, and its tag the length (up to 255): a word of up to 8 bytes is
    // found without looking at the list.
    while (slots_[at].tag != 0) {
      if (slots_[at].tag == tag && slots_[at].prefix == prefix &&
          (word.size() <= 8 || words_[slots_[at].index].text == word)) {
        return;
      }
      at = (at + 1) & (slots_.size() - 1);
    }
    if (is_scratch) word = copies_.emplace_back(word);
    slots_[at] = Slot{prefix, tag, static_cast<std::uint32_t>(words_.size())};
    words_.push_back(Word{prefix, word, hash});
  }

  // The words in ascending byte order.
  [[nodiscard]] std::vector<std::string_view> sorted() const {
    // The big-endian prefix orders words as their bytes do up to its 8 bytes; only a tie needs
    // the whole words. The keys are sorted apart from the words, half their size, by the
    // prefix's bytes from the lowest (a radix sort: no comparison of the many distinct
    // prefixes), and each run of equal prefixes is then ordered by its words.
    if (words_.empty()) return {};
    std::vector<Key> keys(words_.size());
    for (std::size_t i = 0; i < words_.size(); ++i) keys[i] = Key{words_[i].prefix, static_cast<std::uint32_t>(i)};
    std::vector<Key> scratch(keys.size());
    // The counts of all eight digits in one pass over the keys.
    std::array<std::array<std::uint32_t, 256>, 8> counts{};
    for (const Key& key : keys) {
      for (unsigned digit = 0; digit < 8; ++digit) ++counts[digit][(key.prefix >> (8 * digit)) & 0xFF];
    }
    for (unsigned digit = 0; digit < 8; ++digit) {
      const unsigned shift = 8 * digit;
      // A digit that all keys share moves nothing.
      if (counts[digit][(keys.front().prefix >> shift) & 0xFF] == keys.size()) continue;
      std::array<std::size_t, 256> starts{};
      for (std::size_t b = 1; b < starts.size(); ++b) starts[b] = starts[b - 1] + counts[digit][b - 1];
      for (const Key& key : keys) scratch[starts[(key.prefix >> shift) & 0xFF]++] = key;
      keys.swap(scratch);
    }
    for (std::size_t from = 0; from < keys.size();) {
      std::size_t to = from + 1;
      while (to < keys.size() && keys[to].prefix == keys[from].prefix) ++to;
      if (to - from > 1) {
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.begin() + static_cast<std::ptrdiff_t>(to),
                  [&](const Key& a, const Key& b) { return words_[a.index].text < words_[b.index].text; });
      }
      from = to;
    }
    std::vector<std::string_view> out;
    out.reserve(keys.size());
    for (const Key& key : keys) out.push_back(words_[key.index].text);
    return out;
  }

 private:
  struct Slot {
    std::uint64_t prefix = 0;
    std::uint32_t tag = 0;  // 0 for an empty slot: see tag_of
    std::uint32_t index = 0;
  };
  struct Key {
    std::uint64_t prefix = 0;
    std::uint32_t index = 0;  // into words_
  };
  struct Word {
    std::uint64_t prefix = 0;  // the first 8 bytes, big-endian, zero-padded
    std::string_view text;
    std::uint64_t hash = 0;
  };

  // Up to 8 bytes of `bytes` from `at`, the first in the highest byte, zero-padded.
  static std::uint64_t load_big_endian(std::string_view bytes, std::size_t at) {
    const std::size_t n = bytes.size() - at;
    const char* p = bytes.data() + at;
    const auto load = [p]<class T>(T, std::size_t from) {
      T v;
      std::memcpy(&v, p + from, sizeof v);
      return v;
    };
    // Short pieces as two loads that overlap, not a loop a byte.
    if (n >= 8) return __builtin_bswap64(load(std::uint64_t{}, 0));  // little-endian x86-64 only
    if (n >= 4) {
      const std::uint64_t head = __builtin_bswap32(load(std::uint32_t{}, 0));
      const std::uint64_t tail = __builtin_bswap32(load(std::uint32_t{}, n - 4));
      return (head << 32) | (tail << (64 - 8 * n));
    }
    if (n >= 2) {
      const std::uint64_t head = __builtin_bswap16(load(std::uint16_t{}, 0));
      const std::uint64_t tail = __builtin_bswap16(load(std::uint16_t{}, n - 2));
      return (head << 48) | (tail << (64 - 8 * n));
    }
    return n == 1 ? std::uint64_t{static_cast<std::uint8_t>(*p)} << 56 : 0;
  }
  static std::uint64_t prefix_of(std::string_view word) { return word.empty() ? 0 : load_big_endian(word, 0); }

  // One multiplication, its high half folded into the low one (which picks the slot): enough
  // spread for a table of words, at a third of a full finaliser's latency.
  static std::uint64_t mix(std::uint64_t h) {
    const unsigned __int128 product = static_cast<unsigned __int128>(h) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  // The hash's high bits with the length in the low byte, never 0 (words have a byte or more).
  static std::uint32_t tag_of(std::uint64_t hash, std::size_t length) {
    return (static_cast<std::uint32_t>(hash >> 32) & 0xFFFFFF00U) | static_cast<std::uint32_t>(std::min<std::size_t>(length, 255));
  }

  // Eight bytes at a time: words are short, and the low bits pick the slot.
  static std::uint64_t hash_of(std::string_view word, std::uint64_t prefix) {
    std::uint64_t h = mix(prefix ^ (word.size() * 0x9e3779b97f4a7c15ULL));
    for (std::size_t at = 8; at < word.size(); at += 8) h = mix(h ^ load_big_endian(word, at));
    return h;
  }

  void grow() {
    slots_.assign(slots_.empty() ? 4096 : slots_.size() * 2, Slot{});
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const std::uint64_t hash = words_[i].hash;
      std::size_t at = static_cast<std::size_t>(hash) & (slots_.size() - 1);
      while (slots_[at].tag != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = Slot{words_[i].prefix, tag_of(hash, words_[i].text.size()), static_cast<std::uint32_t>(i)};
    }
  }

  std::vector<Slot> slots_;
  std::vector<Word> words_;
  std::deque<std::string> copies_;
};

}  // namespace

std::vector<SearchToken> search_tokens_of(const SyncKeyBytes& search_key, std::string_view text) {
  DistinctWords distinct(text.size());
  for_each_search_word(text, [&](std::string_view word, bool copied) { distinct.add(word, copied); });
  // Words are lower-case already and hold no white space.
  return search_tokens_of_words(search_key, distinct.sorted());
}

std::vector<SearchToken> search_tokens_of_words(const SyncKeyBytes& search_key, std::span<const std::string_view> words) {
  std::vector<SearchToken> tokens(words.size());
  const HmacSha256Key keyed(search_key);
  keyed.mac_all(words, tokens.data());
  return tokens;
}

}  // namespace glimmerbox::core::sync
