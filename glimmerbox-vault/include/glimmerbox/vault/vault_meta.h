#pragma once
// vault.meta, the key file of the vault: the Argon2id salt and the wrapped master key, as a
// JSON object {"salt": [32 integers], "encrypted_master_key": [integers]} written in that order,
// pretty-printed with two spaces and one array element per line, without a final newline.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/vault/vault_error.h"

namespace glimmerbox::vault {

inline constexpr std::string_view kVaultMetaFileName = "vault.meta";

struct VaultMeta {
  std::array<std::uint8_t, 32> salt{};
  // wrap nonce (12) ‖ sealed master key (32) ‖ tag (16): 60 bytes as set-up writes it; any
  // length is read, a wrong one then fails to unwrap as a wrong password.
  std::vector<std::uint8_t> encrypted_master_key;

  friend bool operator==(const VaultMeta&, const VaultMeta&) = default;
};

// The file's text.
[[nodiscard]] std::string serialize_vault_meta(const VaultMeta& meta);

// Strict reading: both members required, neither twice, salt exactly 32 integers 0..255,
// every key element an integer 0..255; other members are ignored. The error is kOther
// "corrupt vault.meta: {}" with the parser's message.
[[nodiscard]] VaultResult<VaultMeta> parse_vault_meta(std::string_view text);

// Reads and parses the file (kIo when it cannot be read).
[[nodiscard]] VaultResult<VaultMeta> read_vault_meta(const std::filesystem::path& path);

// Creates the file with mode 0600 only when it does not exist yet: an existing file fails with
// kOther "vault already set up" and is left as it was; other failures are kIo.
[[nodiscard]] VaultResult<void> create_vault_meta(const std::filesystem::path& path, const VaultMeta& meta);

}  // namespace glimmerbox::vault
