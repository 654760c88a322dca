#pragma once
// Thin RAII over POSIX file descriptors for the vault's file work: reads that fill a buffer
// completely (retrying interrupted and short reads), writes that write everything, and the
// errno of a failure as a VaultError. Not thread-safe; one owner per descriptor.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "glimmerbox/base/owned_fd.h"
#include "glimmerbox/vault/vault_error.h"

namespace glimmerbox::vault::detail {

// The foundation's descriptor, closed when dropped.
using UniqueFd = base::OwnedFd;

// Closes `fd` now, reporting a failure (a close can be the first to report a failed write).
[[nodiscard]] VaultResult<void> close_file(UniqueFd& fd);

// open(2) with O_CLOEXEC added, through base::open_outside_sqlite: a database file this process
// holds open through SQLite is refused, since closing this descriptor again would drop SQLite's
// locks on it. kIo with the system's text (or the refusal) on failure.
[[nodiscard]] VaultResult<UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Reads until `buffer` is full or the file ends; returns the number of bytes read.
[[nodiscard]] VaultResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buffer);

// Writes all of `data`.
[[nodiscard]] VaultResult<void> write_all(int fd, std::span<const std::uint8_t> data);

}  // namespace glimmerbox::vault::detail
