// Programs written by others judge what the vault writes: the argon2 command reproduces the key
// derivation, and node's own ChaCha20-Poly1305 unwraps the master key from vault.meta (with the
// key-encryption key the argon2 command derived) and decrypts a GBVAULT1 file record by record.

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "../vault_test_support.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/vault/crypto.h"
#include "glimmerbox/vault/file_format.h"

namespace glimmerbox::vault {
namespace {

namespace fs = std::filesystem;

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string hex;
  for (std::uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The argon2 command's key for (password, salt) with the vault's parameters, as hex. The salt
// travels as a command-line argument, so it must not contain a zero byte.
std::string argon2_command(std::string_view password, std::span<const std::uint8_t> salt) {
  base::ProcessOptions options;
  options.program = "argon2";
  // -m is log2 of the memory in KiB: 2^16 = 65536.
  options.args = {std::string(salt.begin(), salt.end()), "-id", "-t", "3", "-m", "16", "-p", "4", "-l", "32", "-r"};
  auto out = base::run_process(options, std::chrono::seconds(30), std::string(password));
  EXPECT_TRUE(out) << out.error().message;
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << out->err;
  std::string hex = out->out;
  std::erase_if(hex, [](char c) { return c == '\n' || c == '\r'; });
  return hex;
}

TEST(OutsideChecksTest, Argon2CommandReproducesTheKeyDerivation) {
  GLIMMERBOX_REQUIRE_TOOL("argon2");
  const std::string salt_text = "0123456789abcdefghijklmnopqrstuv";
  std::array<std::uint8_t, 32> salt{};
  std::copy(salt_text.begin(), salt_text.end(), salt.begin());
  for (std::string_view password : {"pw", "correct horse battery staple", "p\xc3\xa4ssw\xc3\xb6rd"}) {
    auto key = derive_vault_key(password, salt);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(to_hex(key->bytes()), argon2_command(password, salt)) << password;
  }
}

constexpr std::string_view kNodeScript = R"JS(
const fs = require('fs');
const crypto = require('crypto');
const [metaPath, filePath, kekHex, outPath] = process.argv.slice(2);

function open(key, nonce, sealed) {
  const d = crypto.createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

const meta = JSON.parse(fs.readFileSync(metaPath, 'utf8'));
if (Object.keys(meta).join(',') !== 'salt,encrypted_master_key') throw new Error('members: ' + Object.keys(meta));
if (meta.salt.length !== 32 || meta.encrypted_master_key.length !== 60) throw new Error('lengths');
const wrapped = Buffer.from(meta.encrypted_master_key);
const master = open(Buffer.from(kekHex, 'hex'), wrapped.subarray(0, 12), wrapped.subarray(12));

const file = fs.readFileSync(filePath);
if (file.subarray(0, 8).toString('latin1') !== 'GBVAULT1') throw new Error('magic');
const base = file.subarray(8, 20);
const parts = [];
let pos = 20;
let index = 0n;
while (pos < file.length) {
  const length = file.readUInt32LE(pos);
  pos += 4;
  const nonce = Buffer.from(base);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64LE(index);
  for (let k = 0; k < 8; k++) nonce[4 + k] ^= counter[k];
  parts.push(open(master, nonce, file.subarray(pos, pos + length)));
  pos += length;
  index++;
}
if (pos !== file.length) throw new Error('trailing bytes');
fs.writeFileSync(outPath, Buffer.concat(parts));
console.log(String(index));
)JS";

TEST(OutsideChecksTest, NodeDecryptsVaultMetaAndAVaultFile) {
  GLIMMERBOX_REQUIRE_TOOL("argon2", "node");
  test::TempDir dir;
  const std::string password = "node checks this";
  // A salt without zero bytes, so the argon2 command can take it as an argument.
  KeyMaterial material;
  for (;;) {
    auto made = create_key_material(password);
    ASSERT_TRUE(made);
    if (std::ranges::find(made->meta.salt, 0) == made->meta.salt.end()) {
      material = std::move(*made);
      break;
    }
  }
  ASSERT_TRUE(create_vault_meta(dir.path() / "vault.meta", material.meta));

  const std::string plain = test_support::pseudo_random(3 * 65536 + 1234, 77);
  const fs::path file = dir.path() / "chunk.mp4";
  test_support::write_file(file, plain);
  ASSERT_TRUE(encrypt_file_in_place(file, material.master_key));

  const fs::path script = dir.path() / "check.js";
  test_support::write_file(script, kNodeScript);
  const std::string kek_hex = argon2_command(password, material.meta.salt);
  ASSERT_EQ(kek_hex.size(), 64U);
  base::ProcessOptions options;
  options.program = "node";
  options.args = {script.string(), (dir.path() / "vault.meta").string(), file.string(), kek_hex,
                  (dir.path() / "out.bin").string()};
  auto out = base::run_process(options, std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->status.success()) << out->err;
  EXPECT_EQ(out->out, "4\n") << "records read by node";
  EXPECT_TRUE(test::read_file(dir.path() / "out.bin") == plain) << "node's plaintext differs from the original";
}

}  // namespace
}  // namespace glimmerbox::vault
