// vault.meta: the exact text set-up writes, strict reading, and exclusive creation.

#include "glimmerbox/vault/vault_meta.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::vault {
namespace {

VaultMeta sample_meta() {
  VaultMeta meta;
  for (std::size_t i = 0; i < meta.salt.size(); ++i) meta.salt[i] = static_cast<std::uint8_t>(i * 7);
  for (int i = 0; i < 60; ++i) meta.encrypted_master_key.push_back(static_cast<std::uint8_t>(255 - i));
  return meta;
}

std::string array_text(const std::vector<int>& values) {
  std::string text = "[\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    text += "    " + std::to_string(values[i]) + (i + 1 < values.size() ? ",\n" : "\n");
  }
  return text + "  ]";
}

TEST(VaultMetaTest, SerialisesPrettyPrintedInFieldOrderWithoutFinalNewline) {
  const VaultMeta meta = sample_meta();
  std::vector<int> salt(meta.salt.begin(), meta.salt.end());
  std::vector<int> key(meta.encrypted_master_key.begin(), meta.encrypted_master_key.end());
  const std::string expected =
      "{\n  \"salt\": " + array_text(salt) + ",\n  \"encrypted_master_key\": " + array_text(key) + "\n}";
  EXPECT_EQ(serialize_vault_meta(meta), expected);
  auto parsed = parse_vault_meta(expected);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, meta);
}

TEST(VaultMetaTest, StrictReadingRefusesMalformedDocuments) {
  std::string ok_salt = "[";
  for (int i = 0; i < 32; ++i) ok_salt += (i ? ",1" : "1");
  ok_salt += "]";
  std::string short_salt = "[";
  for (int i = 0; i < 31; ++i) short_salt += (i ? ",1" : "1");
  short_salt += "]";
  struct Case {
    std::string text;
    std::string error_part;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"salt":)" + ok_salt + R"(,"encrypted_master_key":[1,2],"extra":true})", ""},
      {R"({"salt":)" + short_salt + R"(,"encrypted_master_key":[]})", "invalid length 31"},
      {R"({"salt":)" + ok_salt + "}", "missing field `encrypted_master_key`"},
      {R"({"salt":)" + ok_salt + R"(,"salt":)" + ok_salt + R"(,"encrypted_master_key":[]})", "duplicate field `salt`"},
      {R"({"salt":)" + ok_salt + R"(,"encrypted_master_key":[300]})", "expected u8"},
      {R"({"salt":"abc","encrypted_master_key":[]})", "invalid type"},
      {"not json", "expected"},
  };
  for (const Case& c : cases) {
    auto meta = parse_vault_meta(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(meta) << c.text;
      continue;
    }
    ASSERT_FALSE(meta) << c.text;
    EXPECT_TRUE(meta.error().message().starts_with("corrupt vault.meta: ")) << meta.error().message();
    EXPECT_NE(meta.error().message().find(c.error_part), std::string::npos) << meta.error().message();
  }
}

TEST(VaultMetaTest, CreationIsExclusiveAndOwnerOnly) {
  test::TempDir dir;
  const auto path = dir.path() / "vault.meta";
  ASSERT_TRUE(create_vault_meta(path, sample_meta()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const std::string before = test::read_file(path);

  VaultMeta other = sample_meta();
  other.salt[0] ^= 0xFF;
  auto second = create_vault_meta(path, other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "vault already set up");
  EXPECT_EQ(test::read_file(path), before);

  auto read = read_vault_meta(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sample_meta());
  auto missing = read_vault_meta(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, VaultErrorKind::kIo);
}

}  // namespace
}  // namespace glimmerbox::vault
