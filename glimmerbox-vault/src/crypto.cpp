#include "glimmerbox/vault/crypto.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <argon2.h>
#include <sodium.h>

#include "sodium_init.h"

namespace glimmerbox::vault {

namespace detail {

void ensure_sodium() {
  // sodium_init returns 1 when already initialised; -1 means the system gave no randomness
  // source, and going on would produce predictable keys.
  static const int kReady = sodium_init();
  if (kReady < 0) std::abort();
}

}  // namespace detail

namespace {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == SecretKey::kSize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagSize);

// Plaintext of the master key after unwrapping, wiped whatever path leaves the function.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

VaultResult<SecretKey> derive_vault_key(std::string_view password, std::span<const std::uint8_t, kSaltSize> salt) {
  SecretKey key;
  const int rc = argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(), password.size(),
                                   salt.data(), salt.size(), key.mutable_bytes().data(), SecretKey::kSize);
  if (rc != ARGON2_OK) {
    return vault_fail(VaultError::crypto(std::string("key derivation failed: ") + argon2_error_message(rc)));
  }
  return key;
}

VaultResult<std::vector<std::uint8_t>> encrypt_blob(const SecretKey& key, const Nonce& nonce,
                                                    std::span<const std::uint8_t> plaintext) {
  detail::ensure_sodium();
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return vault_fail(VaultError::crypto("plaintext too long for the cipher"));
  }
  std::vector<std::uint8_t> sealed(plaintext.size() + kTagSize);
  unsigned long long sealed_size = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plaintext.data(), plaintext.size(), nullptr,
                                            0, nullptr, nonce.data(), key.bytes().data());
  sealed.resize(sealed_size);
  return sealed;
}

VaultResult<std::vector<std::uint8_t>> decrypt_blob(std::span<const std::uint8_t> blob, const SecretKey& key) {
  detail::ensure_sodium();
  if (blob.size() <= kNonceSize + kTagSize - 1) return vault_fail(VaultError::crypto("data too short"));
  const auto nonce = blob.first(kNonceSize);
  const auto sealed = blob.subspan(kNonceSize);
  std::vector<std::uint8_t> plain(sealed.size() - kTagSize);
  unsigned long long plain_size = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, sealed.data(), sealed.size(),
                                                nullptr, 0, nonce.data(), key.bytes().data()) != 0) {
    return vault_fail(VaultError::crypto("decrypt failed (wrong key or corrupted): authentication failed"));
  }
  plain.resize(plain_size);
  return plain;
}

Nonce record_nonce(const Nonce& base, std::uint64_t index) {
  Nonce nonce = base;
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(index >> (8 * i));
  return nonce;
}

VaultResult<KeyMaterial> create_key_material(std::string_view password) {
  KeyMaterial material;
  random_bytes(material.meta.salt);
  VaultResult<SecretKey> kek = derive_vault_key(password, material.meta.salt);
  if (!kek) return vault_fail(std::move(kek.error()));
  random_bytes(material.master_key.mutable_bytes());
  Nonce nonce{};
  random_bytes(nonce);
  VaultResult<std::vector<std::uint8_t>> sealed = encrypt_blob(*kek, nonce, material.master_key.bytes());
  if (!sealed) return vault_fail(VaultError::crypto("encrypt failed: " + sealed.error().detail));
  material.meta.encrypted_master_key.assign(nonce.begin(), nonce.end());
  material.meta.encrypted_master_key.insert(material.meta.encrypted_master_key.end(), sealed->begin(), sealed->end());
  return material;
}

VaultResult<SecretKey> unwrap_master_key(const VaultMeta& meta, std::string_view password) {
  VaultResult<SecretKey> kek = derive_vault_key(password, meta.salt);
  if (!kek) return vault_fail(std::move(kek.error()));
  VaultResult<std::vector<std::uint8_t>> plain = decrypt_blob(meta.encrypted_master_key, *kek);
  if (!plain) return vault_fail(VaultError::wrong_password());
  const WipedBytes wiped{std::move(*plain)};
  if (wiped.bytes.size() != SecretKey::kSize) return vault_fail(VaultError::crypto("invalid master key length"));
  return SecretKey(std::span<const std::uint8_t, SecretKey::kSize>(wiped.bytes.data(), SecretKey::kSize));
}

}  // namespace glimmerbox::vault
