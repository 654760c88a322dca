#include "glimmerbox/vault/file_format.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "glimmerbox/base/database_files.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/vault/crypto.h"
#include "posix_file.h"
#include "staged_conversion.h"

namespace glimmerbox::vault {

namespace {

using detail::UniqueFd;

void put_u32_le(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

detail::FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
}

VaultError changed_while_converted() { return VaultError::io("changed while it was converted"); }

std::uint32_t get_u32_le(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

// The open source and temporary files of one conversion. Until commit() succeeds, destroying
// it removes the temporary file, so every early return leaves the source as it was.
class Conversion {
 public:
  static VaultResult<Conversion> open(const std::filesystem::path& path) {
    Conversion c;
    c.path_ = path;
    c.tmp_ = vault_tmp_path(path);
    VaultResult<UniqueFd> source = detail::open_file(path, O_RDONLY);
    if (!source) return vault_fail(std::move(source.error()));
    struct stat st {};
    if (::fstat(source->get(), &st) != 0) return vault_fail(VaultError::from_errno(errno));
    // Owner-only while it is being written; the source's mode is applied before the rename,
    // so the converted file keeps the permissions the source had.
    // Created afresh: a link or hard link planted at the temporary name is removed, never
    // written through.
    base::Result<base::OwnedFd> target = base::create_fresh_file(c.tmp_, {.mode = 0600});
    if (!target) return vault_fail(VaultError::io(target.error().message));
    c.created_tmp_ = true;
    c.source_ = std::move(*source);
    c.target_ = std::move(*target);
    c.mode_ = st.st_mode & 07777;
    c.stamp_ = stamp_of(st);
    return c;
  }

  Conversion(Conversion&& other) noexcept
      : path_(std::move(other.path_)),
        tmp_(std::move(other.tmp_)),
        source_(std::move(other.source_)),
        target_(std::move(other.target_)),
        mode_(other.mode_),
        stamp_(other.stamp_),
        created_tmp_(std::exchange(other.created_tmp_, false)) {}
  Conversion& operator=(Conversion&&) = delete;
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  ~Conversion() {
    if (created_tmp_) {
      target_ = UniqueFd();
      ::unlink(tmp_.c_str());
    }
  }

  [[nodiscard]] int source() const { return source_.get(); }
  [[nodiscard]] int target() const { return target_.get(); }

  // Gives the copy the source's mode, flushes it to disk when `sync`, and closes both files;
  // the copy is then the caller's to rename or discard.
  VaultResult<detail::StagedFile> finish(bool sync) {
    struct stat st {};
    if (::fstat(source_.get(), &st) != 0) return vault_fail(VaultError::from_errno(errno));
    if (stamp_of(st) != stamp_) return vault_fail(changed_while_converted());
    if (::fchmod(target_.get(), mode_) != 0) return vault_fail(VaultError::from_errno(errno));
    if (sync && ::fdatasync(target_.get()) != 0) return vault_fail(VaultError::from_errno(errno));
    if (VaultResult<void> closed = detail::close_file(target_); !closed) return vault_fail(std::move(closed.error()));
    source_ = UniqueFd();
    created_tmp_ = false;
    return detail::StagedFile{path_, tmp_, stamp_};
  }

 private:
  Conversion() = default;

  std::filesystem::path path_;
  std::filesystem::path tmp_;
  UniqueFd source_;
  UniqueFd target_;
  mode_t mode_ = 0600;
  detail::FileStamp stamp_;  // the source when it was opened
  bool created_tmp_ = false;
};

}  // namespace

std::filesystem::path vault_tmp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension(std::string(kVaultTmpExtension));
  return tmp;
}

VaultResult<bool> is_vault_encrypted_file(const std::filesystem::path& path) {
  // A database SQLite holds open in this process is a plain database, and opening it here would
  // drop SQLite's locks on it (base/database_files.h): it is answered without a look.
  if (base::Result<bool> held = base::held_by_this_process(path); held && *held) return false;
  VaultResult<UniqueFd> fd = detail::open_file(path, O_RDONLY);
  if (!fd) return vault_fail(std::move(fd.error()));
  std::array<std::uint8_t, 8> head{};
  VaultResult<std::size_t> n = detail::read_full(fd->get(), head);
  if (!n) return vault_fail(std::move(n.error()));
  return *n == head.size() && std::memcmp(head.data(), kVaultMagic.data(), head.size()) == 0;
}

namespace {

// Writes magic, base nonce and records of the source into the temporary file.
VaultResult<void> write_encrypted(Conversion& conversion, const SecretKey& master_key) {
  Nonce base{};
  random_bytes(base);
  std::array<std::uint8_t, kVaultHeaderSize> header{};
  std::memcpy(header.data(), kVaultMagic.data(), kVaultMagic.size());
  std::memcpy(header.data() + kVaultMagic.size(), base.data(), base.size());
  if (VaultResult<void> w = detail::write_all(conversion.target(), header); !w) return w;

  // One 64 KiB plaintext buffer and one record buffer (length + sealed chunk) for the file.
  std::vector<std::uint8_t> chunk(kVaultChunkSize);
  std::vector<std::uint8_t> record(4 + kVaultChunkSize + kTagSize);
  for (std::uint64_t index = 0;; ++index) {
    VaultResult<std::size_t> n = detail::read_full(conversion.source(), chunk);
    if (!n) return vault_fail(std::move(n.error()));
    if (*n == 0) break;
    VaultResult<std::vector<std::uint8_t>> sealed =
        encrypt_blob(master_key, record_nonce(base, index), std::span(chunk.data(), *n));
    if (!sealed) return vault_fail(VaultError::crypto(fmt::format("encrypt chunk {}: {}", index, sealed.error().detail)));
    put_u32_le(record.data(), static_cast<std::uint32_t>(sealed->size()));
    std::memcpy(record.data() + 4, sealed->data(), sealed->size());
    if (VaultResult<void> w = detail::write_all(conversion.target(), std::span(record.data(), 4 + sealed->size())); !w) {
      return w;
    }
    if (*n < chunk.size()) break;
  }
  return {};
}

// Reads the header and records of the source and writes their plaintext into the temporary file.
VaultResult<void> write_decrypted(Conversion& conversion, const SecretKey& master_key) {
  std::array<std::uint8_t, kVaultHeaderSize> header{};
  VaultResult<std::size_t> n = detail::read_full(conversion.source(), header);
  if (!n) return vault_fail(std::move(n.error()));
  if (*n < kVaultMagic.size() || std::memcmp(header.data(), kVaultMagic.data(), kVaultMagic.size()) != 0) {
    return vault_fail(VaultError::crypto("bad magic header"));
  }
  if (*n < header.size()) return vault_fail(VaultError::io("file ends inside the vault header"));
  Nonce base{};
  std::memcpy(base.data(), header.data() + kVaultMagic.size(), base.size());

  // The sealed record with its nonce in front, as decrypt_blob takes it.
  std::vector<std::uint8_t> blob(kNonceSize + kMaxSealedChunk);
  for (std::uint64_t index = 0;; ++index) {
    std::array<std::uint8_t, 4> length_bytes{};
    VaultResult<std::size_t> got = detail::read_full(conversion.source(), length_bytes);
    if (!got) return vault_fail(std::move(got.error()));
    if (*got == 0) break;  // the file ends between records: done
    if (*got < length_bytes.size()) {
      return vault_fail(VaultError::io(fmt::format("chunk {} truncated: file ends inside its length", index)));
    }
    const std::uint32_t length = get_u32_le(length_bytes.data());
    if (length > kMaxSealedChunk) {
      return vault_fail(VaultError::crypto(fmt::format("chunk {} too large: {} bytes", index, length)));
    }
    got = detail::read_full(conversion.source(), std::span(blob.data() + kNonceSize, length));
    if (!got) return vault_fail(std::move(got.error()));
    if (*got < length) {
      return vault_fail(
          VaultError::io(fmt::format("chunk {} truncated: file ends after {} of {} bytes", index, *got, length)));
    }
    const Nonce nonce = record_nonce(base, index);
    std::memcpy(blob.data(), nonce.data(), nonce.size());
    const std::span<const std::uint8_t> sealed_blob(blob.data(), kNonceSize + length);
    VaultResult<std::vector<std::uint8_t>> plain =
        length < kTagSize ? vault_fail(VaultError::crypto("record shorter than its tag"))
                          : decrypt_blob(sealed_blob, master_key);
    if (!plain) {
      // decrypt_blob's own text starts with "decrypt failed (wrong key or corrupted): ".
      std::string cause = plain.error().detail;
      if (const auto colon = cause.find("): "); colon != std::string::npos) cause = cause.substr(colon + 3);
      return vault_fail(
          VaultError::crypto(fmt::format("decrypt chunk {} failed (wrong key or corrupted): {}", index, cause)));
    }
    if (VaultResult<void> w = detail::write_all(conversion.target(), *plain); !w) return w;
  }
  return {};
}

VaultResult<bool> convert_in_place(MigrationDirection direction, const std::filesystem::path& path,
                                   const SecretKey& master_key) {
  VaultResult<std::optional<detail::StagedFile>> staged = detail::stage_conversion(direction, path, master_key, true);
  if (!staged) return vault_fail(std::move(staged.error()));
  if (!*staged) return false;
  if (VaultResult<void> committed = detail::commit_staged(**staged); !committed) {
    return vault_fail(std::move(committed.error()));
  }
  return true;
}

}  // namespace

namespace detail {

VaultResult<std::optional<StagedFile>> stage_conversion(MigrationDirection direction, const std::filesystem::path& path,
                                                        const SecretKey& master_key, bool sync) {
  const bool locking = direction == MigrationDirection::kLock;
  VaultResult<bool> encrypted = is_vault_encrypted_file(path);
  if (!encrypted) return vault_fail(std::move(encrypted.error()));
  if (*encrypted == locking) return std::optional<StagedFile>();
  VaultResult<Conversion> conversion = Conversion::open(path);
  if (!conversion) return vault_fail(std::move(conversion.error()));
  VaultResult<void> written =
      locking ? write_encrypted(*conversion, master_key) : write_decrypted(*conversion, master_key);
  if (!written) return vault_fail(std::move(written.error()));
  VaultResult<StagedFile> finished = conversion->finish(sync);
  if (!finished) return vault_fail(std::move(finished.error()));
  return std::optional<StagedFile>(std::move(*finished));
}

VaultResult<void> commit_staged(const StagedFile& staged) {
  struct stat st {};
  if (::stat(staged.source.c_str(), &st) != 0) {
    const int error = errno;
    discard_staged(staged);
    return vault_fail(VaultError::from_errno(error));
  }
  if (stamp_of(st) != staged.stamp) {
    discard_staged(staged);
    return vault_fail(changed_while_converted());
  }
  if (::rename(staged.tmp.c_str(), staged.source.c_str()) != 0) return vault_fail(VaultError::from_errno(errno));
  return {};
}

void discard_staged(const StagedFile& staged) { ::unlink(staged.tmp.c_str()); }

}  // namespace detail

VaultResult<bool> encrypt_file_in_place(const std::filesystem::path& path, const SecretKey& master_key) {
  return convert_in_place(MigrationDirection::kLock, path, master_key);
}

VaultResult<bool> decrypt_file_in_place(const std::filesystem::path& path, const SecretKey& master_key) {
  return convert_in_place(MigrationDirection::kUnlock, path, master_key);
}

}  // namespace glimmerbox::vault
