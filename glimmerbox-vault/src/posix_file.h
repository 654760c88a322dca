#pragma once
// Thin RAII over POSIX file descriptors for the vault's file work: reads that fill a buffer
// completely (retrying interrupted and short reads), writes that write everything, and the
// errno of a failure as a VaultError. Not thread-safe; one owner per descriptor.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "glimmerbox/vault/vault_error.h"

namespace glimmerbox::vault::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes now, reporting a failure (a close can be the first to report a failed write).
  [[nodiscard]] VaultResult<void> close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; kIo with the system's text on failure.
[[nodiscard]] VaultResult<UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Reads until `buffer` is full or the file ends; returns the number of bytes read.
[[nodiscard]] VaultResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buffer);

// Writes all of `data`.
[[nodiscard]] VaultResult<void> write_all(int fd, std::span<const std::uint8_t> data);

}  // namespace glimmerbox::vault::detail
