#include "glimmerbox/core/sync/sync_crypto.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include <argon2.h>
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

// The 32 ASCII punctuation characters: ! to /, : to @, [ to `, { to ~.
bool is_ascii_punctuation(UChar32 c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_separator(UChar32 c) {
  if (c < 0) return false;
  // ASCII's White_Space characters are U+0009 to U+000D and the blank; the rest needs ICU.
  if (c < 0x80) return is_ascii_punctuation(c) || (c >= 0x09 && c <= 0x0D) || c == 0x20;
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
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::array<std::uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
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

SyncResult<std::string> aead_encrypt(const SyncKeyBytes& key, const SyncNonce& nonce, std::string_view plaintext,
                                     std::string_view associated_data) {
  ensure_sodium();
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return sync_fail(SyncErrorKind::kCrypto, "encryption failed: plaintext too long for the cipher");
  }
  std::string sealed(plaintext.size() + kSyncTagSize, '\0');
  unsigned long long sealed_size = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &sealed_size,
                                                reinterpret_cast<const unsigned char*>(plaintext.data()),
                                                plaintext.size(),
                                                reinterpret_cast<const unsigned char*>(associated_data.data()),
                                                associated_data.size(), nullptr, nonce.data(), key.data()) != 0) {
    return sync_fail(SyncErrorKind::kCrypto, "encryption failed: the cipher refused the input");
  }
  sealed.resize(sealed_size);
  return sealed;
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
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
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

SyncResult<EncryptedBlob> encrypt_sync_blob(const SyncKeys& keys, std::string_view plaintext, BlobType type,
                                            std::optional<std::string_view> search_text) {
  EncryptedBlob blob;
  blob.nonce = random_nonce();
  blob.checksum = sha256_hex(plaintext);
  SyncResult<std::string> sealed = aead_encrypt(keys.data_key, blob.nonce, plaintext);
  if (!sealed) return sync_fail(std::move(sealed.error()));
  blob.ciphertext = std::move(*sealed);
  if (search_text) blob.search_tokens = search_tokens_of(keys.search_key, *search_text);
  blob.plaintext_size = plaintext.size();
  blob.blob_type = type;
  return blob;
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

// Calls `emit` with each word of `text` lower-cased: a view into `text` when the piece is
// lower-case ASCII already, else a view into `scratch`, valid until the next call.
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
      emit(piece);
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
    if (scratch.size() >= 3) emit(std::string_view(scratch));
  };
  while (at < length) {
    const std::int32_t here = at;
    UChar32 c = data[at];
    if (c < 0x80) {
      ++at;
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
  for_each_search_word(text, [&](std::string_view word) { words.emplace_back(word); });
  return words;
}

SearchToken search_token(const SyncKeyBytes& search_key, std::string_view word) {
  const std::string lower = to_lower_unicode(word);
  return hmac_sha256(search_key, trim_white_space(lower));
}

std::vector<SearchToken> search_tokens_of(const SyncKeyBytes& search_key, std::string_view text) {
  // Long texts repeat their words: keep each distinct word once before sorting.
  struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view word) const { return std::hash<std::string_view>{}(word); }
  };
  std::unordered_set<std::string, WordHash, std::equal_to<>> distinct;
  for_each_search_word(text, [&](std::string_view word) {
    if (!distinct.contains(word)) distinct.emplace(word);
  });
  std::vector<std::string_view> words(distinct.begin(), distinct.end());
  std::sort(words.begin(), words.end());
  std::vector<SearchToken> tokens;
  tokens.reserve(words.size());
  // The key's part of the HMAC is the same for every word: computed once, copied per word.
  ensure_sodium();
  crypto_auth_hmacsha256_state keyed;
  crypto_auth_hmacsha256_init(&keyed, search_key.data(), search_key.size());
  for (std::string_view word : words) {
    // Words are lower-case already and hold no white space.
    crypto_auth_hmacsha256_state state = keyed;
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(word.data()), word.size());
    SearchToken token{};
    crypto_auth_hmacsha256_final(&state, token.data());
    tokens.push_back(token);
    sodium_memzero(&state, sizeof state);
  }
  sodium_memzero(&keyed, sizeof keyed);
  return tokens;
}

}  // namespace glimmerbox::core::sync
