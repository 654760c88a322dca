// The key hierarchy and the AEAD wrappers: RFC 8439 vectors, the blob boundaries, per-record
// nonces, and the unlock step's refusals.

#include "glimmerbox/vault/crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace glimmerbox::vault {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return SecretKey(bytes);
}

TEST(CryptoTest, EncryptBlobMatchesRfc8439ChaChaPolyWithoutAssociatedData) {
  // RFC 8439 section 2.8.2 key, nonce and plaintext. That vector authenticates associated data,
  // which the vault never uses; its ciphertext is independent of the associated data, so the
  // ciphertext part is compared here and the tag is checked by the round trip (and, outside our
  // code, by node in the integration test).
  const auto key_bytes = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const SecretKey key(std::span<const std::uint8_t, 32>(key_bytes.data(), 32));
  const auto nonce_bytes = from_hex("070000004041424344454647");
  Nonce nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  const std::vector<std::uint8_t> plain(text.begin(), text.end());
  const auto expected_ct = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116");
  auto sealed = encrypt_blob(key, nonce, plain);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), plain.size() + kTagSize);
  EXPECT_EQ(std::vector<std::uint8_t>(sealed->begin(), sealed->end() - kTagSize), expected_ct);

  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  auto opened = decrypt_blob(blob, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
}

TEST(CryptoTest, DecryptBlobBoundariesAndTampering) {
  const SecretKey key = key_of(7);
  Nonce nonce{};
  nonce.fill(3);
  auto sealed_empty = encrypt_blob(key, nonce, {});
  ASSERT_TRUE(sealed_empty);
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed_empty->begin(), sealed_empty->end());
  ASSERT_EQ(blob.size(), 28U);
  auto empty = decrypt_blob(blob, key);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  blob.pop_back();
  auto too_short = decrypt_blob(blob, key);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "crypto error: data too short");

  auto sealed = encrypt_blob(key, nonce, std::vector<std::uint8_t>(100, 0x55));
  ASSERT_TRUE(sealed);
  std::vector<std::uint8_t> tampered(nonce.begin(), nonce.end());
  tampered.insert(tampered.end(), sealed->begin(), sealed->end());
  tampered.back() ^= 1;
  auto refused = decrypt_blob(tampered, key);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("crypto error: decrypt failed (wrong key or corrupted): "));
  tampered.back() ^= 1;
  EXPECT_FALSE(decrypt_blob(tampered, key_of(8))) << "another key must not open it";
}

TEST(CryptoTest, RecordNonceXorsTheIndexIntoBytesFourToEleven) {
  Nonce base{};
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(0x10 + i);
  EXPECT_EQ(record_nonce(base, 0), base);
  Nonce one = base;
  one[4] ^= 1;
  EXPECT_EQ(record_nonce(base, 1), one);
  Nonce n256 = base;
  n256[5] ^= 1;
  EXPECT_EQ(record_nonce(base, 256), n256);
  const Nonce high = record_nonce(base, 0x0102030405060708ULL);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(high[i], base[i]);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(high[4 + i], base[4 + i] ^ static_cast<std::uint8_t>(8 - i));
}

TEST(CryptoTest, KeyMaterialRoundTripAndWrongPasswords) {
  auto material = create_key_material("correct horse");
  ASSERT_TRUE(material) << material.error().message();
  EXPECT_EQ(material->meta.encrypted_master_key.size(), 60U);

  auto master = unwrap_master_key(material->meta, "correct horse");
  ASSERT_TRUE(master) << master.error().message();
  EXPECT_TRUE(*master == material->master_key);

  auto wrong = unwrap_master_key(material->meta, "correct horse ");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, VaultErrorKind::kWrongPassword);
  EXPECT_EQ(wrong.error().message(), "wrong password");

  // A damaged wrapped key cannot be told from a wrong password, short ones included.
  VaultMeta cut = material->meta;
  cut.encrypted_master_key.resize(20);
  auto short_key = unwrap_master_key(cut, "correct horse");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().kind, VaultErrorKind::kWrongPassword);
}

TEST(CryptoTest, EmptyPasswordIsAcceptedAndUnwrappedKeyOfWrongLengthIsRefused) {
  VaultMeta meta;
  random_bytes(meta.salt);
  auto kek = derive_vault_key("", meta.salt);
  ASSERT_TRUE(kek) << kek.error().message();
  Nonce nonce{};
  random_bytes(nonce);
  auto sealed = encrypt_blob(*kek, nonce, std::vector<std::uint8_t>(31, 1));
  ASSERT_TRUE(sealed);
  meta.encrypted_master_key.assign(nonce.begin(), nonce.end());
  meta.encrypted_master_key.insert(meta.encrypted_master_key.end(), sealed->begin(), sealed->end());
  auto refused = unwrap_master_key(meta, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "crypto error: invalid master key length");
}

TEST(CryptoTest, ErrorMessagesOfEveryKind) {
  struct Case {
    VaultError error;
    std::string_view text;
  };
  const Case cases[] = {
      {VaultError::not_set_up(), "vault is not set up — run setup first"},
      {VaultError::already_locked(), "vault is already locked"},
      {VaultError::already_unlocked(), "vault is already unlocked"},
      {VaultError::wrong_password(), "wrong password"},
      {VaultError::crypto("x"), "crypto error: x"},
      {VaultError::io("No such file or directory"), "io error: No such file or directory"},
      {VaultError::other("migration in progress"), "migration in progress"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace glimmerbox::vault
