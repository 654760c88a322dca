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
  // Without this the rename may still be lost in a crash, leaving the old file.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<void> create_private_dirs(const fs::path& dir, std::string_view what) {
  const auto failed = [&](std::string_view cause) {
    return fail(ErrorCode::kIo, "failed to create " + std::string(what) + " " + dir.string() + ": " + std::string(cause));
  };
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      ::chmod(partial.c_str(), 0700);  // the umask may have taken bits away
    } else if (errno != EEXIST) {
      return failed(std::strerror(errno));
    }
  }
  if (!fs::is_directory(dir, ec)) return failed("not a directory");
  return {};
}

Result<void> create_private_dir(const fs::path& dir, mode_t mode) {
  if (auto made = create_private_dirs(dir); !made) return made;
  if (::chmod(dir.c_str(), mode) != 0) {
    return fail(ErrorCode::kIo, "failed to set the mode of " + dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace glimmerbox::base
