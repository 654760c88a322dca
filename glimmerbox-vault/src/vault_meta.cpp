#include "glimmerbox/vault/vault_meta.h"

#include <cerrno>
#include <span>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/json.h"
#include "posix_file.h"

namespace glimmerbox::vault {

namespace {

// The document as the JSON mapper reads and writes it; the salt's length is checked after.
struct MetaRecord {
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> encrypted_master_key;
  static constexpr auto json_fields = std::make_tuple(base::json_field("salt", &MetaRecord::salt),
                                                      base::json_field("encrypted_master_key",
                                                                       &MetaRecord::encrypted_master_key));
};

VaultError corrupt(std::string_view message) { return VaultError::other("corrupt vault.meta: " + std::string(message)); }

}  // namespace

std::string serialize_vault_meta(const VaultMeta& meta) {
  MetaRecord record{{meta.salt.begin(), meta.salt.end()}, meta.encrypted_master_key};
  return base::dump_json(base::write_json(record), 2);
}

VaultResult<VaultMeta> parse_vault_meta(std::string_view text) {
  base::Result<base::JsonDocument> document = base::parse_json_strict(text);
  if (!document) return vault_fail(corrupt(document.error().message));
  base::Result<MetaRecord> record = base::read_json<MetaRecord>(*document);
  if (!record) return vault_fail(corrupt(record.error().message));
  if (record->salt.size() != 32) {
    std::string message = base::json_invalid_length(record->salt.size(), "an array of length 32");
    if (const auto span = document->position("/salt")) message = base::json_at(message, span->end);
    return vault_fail(corrupt(message));
  }
  VaultMeta meta;
  std::ranges::copy(record->salt, meta.salt.begin());
  meta.encrypted_master_key = std::move(record->encrypted_master_key);
  return meta;
}

VaultResult<VaultMeta> read_vault_meta(const std::filesystem::path& path) {
  VaultResult<detail::UniqueFd> fd = detail::open_file(path, O_RDONLY);
  if (!fd) return vault_fail(std::move(fd.error()));
  std::string text;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    VaultResult<std::size_t> n = detail::read_full(fd->get(), buffer);
    if (!n) return vault_fail(std::move(n.error()));
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (*n < buffer.size()) break;
    // A key file is a few kilobytes; anything much larger is not one.
    if (text.size() > (1U << 20)) return vault_fail(corrupt("file too large"));
  }
  return parse_vault_meta(text);
}

VaultResult<void> create_vault_meta(const std::filesystem::path& path, const VaultMeta& meta) {
  const std::string text = serialize_vault_meta(meta);
  // Created whole or not at all, and only while the name is free: of two set-ups racing,
  // exactly one creates the file, so the key in memory is always the one the file wraps, and a
  // half-written key file (the vault set up with a key nobody can unwrap) never appears. The
  // salt and wrapped key are secrets of a kind: owner-only mode.
  if (base::Result<void> created = base::create_file(path, text, {.mode = 0600}); !created) {
    if (created.error().code == base::ErrorCode::kAlreadyExists) return vault_fail(VaultError::other("vault already set up"));
    return vault_fail(VaultError::io(created.error().message));
  }
  return {};
}

}  // namespace glimmerbox::vault
