// The GBVAULT1 format: layout, round trips at the chunk boundaries, idempotence, and refusal
// of damaged files without touching them.

#include "glimmerbox/vault/file_format.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/vault/crypto.h"
#include "vault_test_support.h"

namespace glimmerbox::vault {
namespace {

namespace fs = std::filesystem;

SecretKey test_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return SecretKey(bytes);
}

using test_support::write_file;
std::string random_text(std::size_t size, unsigned seed) { return test_support::pseudo_random(size, seed); }

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return v;
}

// Lengths of the records of an encrypted file, read by walking it.
std::vector<std::uint32_t> record_lengths(const std::string& file) {
  std::vector<std::uint32_t> lengths;
  for (std::size_t pos = kVaultHeaderSize; pos < file.size();) {
    lengths.push_back(u32_at(file, pos));
    pos += 4 + lengths.back();
  }
  return lengths;
}

class FileFormatTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  SecretKey key_ = test_key(1);
  fs::path file_ = dir_.path() / "frame.jpg";
};

TEST_F(FileFormatTest, RoundTripsAtChunkBoundariesWithTheSpecifiedLayout) {
  struct Case {
    std::size_t size;
    std::vector<std::uint32_t> lengths;
  };
  const Case cases[] = {
      {0, {}},
      {1, {17}},
      {65536, {65552}},
      {65537, {65552, 17}},
      {3 * 65536 + 100, {65552, 65552, 65552, 116}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string plain = random_text(c.size, static_cast<unsigned>(c.size));
    write_file(file_, plain);
    auto encrypted = encrypt_file_in_place(file_, key_);
    ASSERT_TRUE(encrypted) << encrypted.error().message();
    EXPECT_TRUE(*encrypted);
    const std::string sealed = test::read_file(file_);
    ASSERT_GE(sealed.size(), kVaultHeaderSize);
    EXPECT_EQ(sealed.substr(0, 8), "GBVAULT1");
    EXPECT_EQ(record_lengths(sealed), c.lengths);
    std::size_t expected_size = kVaultHeaderSize;
    for (auto l : c.lengths) expected_size += 4 + l;
    EXPECT_EQ(sealed.size(), expected_size);
    EXPECT_FALSE(fs::exists(vault_tmp_path(file_)));

    auto decrypted = decrypt_file_in_place(file_, key_);
    ASSERT_TRUE(decrypted) << decrypted.error().message();
    EXPECT_TRUE(*decrypted);
    EXPECT_EQ(test::read_file(file_), plain);
  }
}

TEST_F(FileFormatTest, RecordsUseTheBaseNonceXoredWithTheirIndex) {
  const std::string plain = random_text(65536 + 10, 9);
  write_file(file_, plain);
  ASSERT_TRUE(encrypt_file_in_place(file_, key_));
  const std::string sealed = test::read_file(file_);
  Nonce base{};
  std::memcpy(base.data(), sealed.data() + 8, 12);
  // Record 1 opened by hand with record_nonce(base, 1) gives the file's last 10 bytes.
  const std::size_t second = kVaultHeaderSize + 4 + 65552;
  const std::uint32_t length = u32_at(sealed, second);
  const Nonce nonce = record_nonce(base, 1);
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin() + static_cast<std::ptrdiff_t>(second + 4),
              sealed.begin() + static_cast<std::ptrdiff_t>(second + 4 + length));
  auto opened = decrypt_blob(blob, key_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain.substr(65536));
}

TEST_F(FileFormatTest, ConversionsAreIdempotentAndKeepTheFileMode) {
  write_file(file_, "plain bytes");
  ::chmod(file_.c_str(), 0640);
  auto not_encrypted = decrypt_file_in_place(file_, key_);
  ASSERT_TRUE(not_encrypted);
  EXPECT_FALSE(*not_encrypted);
  EXPECT_EQ(test::read_file(file_), "plain bytes");

  ASSERT_TRUE(encrypt_file_in_place(file_, key_));
  const std::string sealed = test::read_file(file_);
  auto again = encrypt_file_in_place(file_, key_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(test::read_file(file_), sealed);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
}

TEST_F(FileFormatTest, DamagedFilesAreRefusedAndLeftUntouched) {
  const std::string plain = random_text(2 * 65536 + 5, 3);
  write_file(file_, plain);
  ASSERT_TRUE(encrypt_file_in_place(file_, key_));
  const std::string sealed = test::read_file(file_);
  const std::size_t second = kVaultHeaderSize + 4 + 65552;

  auto with_length = [&](std::uint32_t length) {
    std::string s = sealed.substr(0, kVaultHeaderSize);
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(length >> (8 * i)));
    return s + std::string(std::min<std::uint32_t>(length, 70000), 'x');
  };
  std::string flipped_tag = sealed;
  flipped_tag[second - 1] ^= 1;  // last tag byte of record 0
  std::string swapped = sealed;  // records 0 and 1 are the same length: swap them
  std::copy(sealed.begin() + kVaultHeaderSize, sealed.begin() + second, swapped.begin() + second);
  std::copy(sealed.begin() + second, sealed.begin() + 2 * second - kVaultHeaderSize, swapped.begin() + kVaultHeaderSize);

  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"tampered tag", flipped_tag, "crypto error: decrypt chunk 0 failed (wrong key or corrupted): "},
      {"reordered records", swapped, "crypto error: decrypt chunk 0 failed (wrong key or corrupted): "},
      {"cut inside a length", sealed.substr(0, second + 2), "io error: chunk 1 truncated: file ends inside its length"},
      {"cut inside sealed bytes", sealed.substr(0, second + 4 + 100), "io error: chunk 1 truncated: file ends after 100 of 65552 bytes"},
      {"cut inside the header", sealed.substr(0, 15), "io error: file ends inside the vault header"},
      {"length 66577", with_length(66577), "crypto error: chunk 0 too large: 66577 bytes"},
      {"length 66576 accepted, then fails authentication", with_length(66576), "crypto error: decrypt chunk 0 failed"},
      {"length below the tag", with_length(5), "crypto error: decrypt chunk 0 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file_, c.content);
    auto result = decrypt_file_in_place(file_, key_);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
    EXPECT_EQ(test::read_file(file_), c.content) << "the source must stay as it was";
    EXPECT_FALSE(fs::exists(vault_tmp_path(file_)));
  }

  write_file(file_, sealed);
  auto wrong_key = decrypt_file_in_place(file_, test_key(2));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(test::read_file(file_), sealed);
}

// A file written to while it is read (a database checkpointed by a connection still open, a
// recording not finished) would be encrypted torn: it is refused and stays as it is.
TEST_F(FileFormatTest, AFileWrittenWhileItIsConvertedIsLeftAsItIs) {
  write_file(file_, random_text(16 << 20, 4));
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    while (!stop) {
      out.put('x').flush();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto result = encrypt_file_in_place(file_, key_);
  stop = true;
  writer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "io error: changed while it was converted");
  EXPECT_FALSE(test_support::is_encrypted(file_));
  EXPECT_FALSE(fs::exists(vault_tmp_path(file_)));
}

TEST_F(FileFormatTest, MagicDetectionAndTemporaryNames) {
  struct Case {
    std::string content;
    bool encrypted;
  };
  const Case cases[] = {{"", false}, {"GBVAULT", false}, {"GBVAULT1", true}, {"GBVAULT2xxxx", false}};
  for (const Case& c : cases) {
    write_file(file_, c.content);
    auto r = is_vault_encrypted_file(file_);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.encrypted) << c.content;
  }
  auto missing = is_vault_encrypted_file(dir_.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, VaultErrorKind::kIo);

  // A file that merely starts with the magic counts as encrypted: encryption leaves it alone.
  write_file(file_, "GBVAULT1 but not really");
  auto skipped = encrypt_file_in_place(file_, key_);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);

  EXPECT_EQ(vault_tmp_path("/d/data/a.jpg"), fs::path("/d/data/a.vault_tmp"));
  EXPECT_EQ(vault_tmp_path("/d/db.sqlite-wal"), fs::path("/d/db.vault_tmp"));
}

}  // namespace
}  // namespace glimmerbox::vault
