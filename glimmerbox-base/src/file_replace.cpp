#include "glimmerbox/base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace glimmerbox::base {
namespace fs = std::filesystem;

Result<void> replace_file(const fs::path& target, std::string_view content, mode_t mode) {
  fs::path tmp = target;
  tmp += ".tmp";
  auto failed = [&](std::string_view what, int err) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(ErrorCode::kIo, std::string(what) + " " + tmp.string() + ": " + std::strerror(err));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(ErrorCode::kIo, "failed to create " + tmp.string() + ": " + std::strerror(errno));
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("failed to set the mode of", err);
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed("failed to write", err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return failed("failed to write", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed("failed to move into place", errno);
  return {};
}

Result<void> create_private_dir(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ErrorCode::kIo, "failed to create " + dir.string() + ": " + ec.message());
  if (::chmod(dir.c_str(), mode) != 0) {
    return fail(ErrorCode::kIo, "failed to set the mode of " + dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace glimmerbox::base
