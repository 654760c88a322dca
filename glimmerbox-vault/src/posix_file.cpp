#include "posix_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "glimmerbox/base/database_files.h"

namespace glimmerbox::vault::detail {

VaultResult<void> close_file(UniqueFd& fd) {
  // EINTR after close(2) on Linux still released the descriptor; retrying could close another.
  const int err = fd.close();
  if (err != 0 && err != EINTR) return vault_fail(VaultError::from_errno(err));
  return {};
}

VaultResult<UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  base::Result<UniqueFd> fd = base::open_outside_sqlite(path, flags, static_cast<mode_t>(mode));
  if (!fd) return vault_fail(VaultError::io(fd.error().message));
  return std::move(*fd);
}

VaultResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vault_fail(VaultError::from_errno(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

VaultResult<void> write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vault_fail(VaultError::from_errno(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace glimmerbox::vault::detail
