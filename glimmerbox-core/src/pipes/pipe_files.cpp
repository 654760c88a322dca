// File operations on pipe folders: the atomic rewrite of a pipe.md, the folder copy of an
// install, and the check that a name is one folder.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "glimmerbox/core/pipes/pipe_config.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::Result;

base::Error io_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return base::Error(ErrorCode::kIo, std::string(what) + " " + path.string() + ": " + ec.message());
}

}  // namespace

bool is_valid_pipe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<void> write_file_atomically(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error("failed to write", tmp, std::error_code(errno, std::generic_category())));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(io_error("failed to write", tmp, ec));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return std::unexpected(io_error("failed to write", tmp, ec));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected(io_error("failed to replace", path, ec));
  }
  return {};
}

namespace {

// Whether `path` (canonical) lies inside `root` (canonical) or is it.
bool components_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<void> copy_pipe_tree(const fs::path& from, const fs::path& to, const fs::path& root) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(io_error("failed to create", to, ec));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(io_error("failed to read", from, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error("failed to read", from, ec));
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(io_error("failed to read", source, ec));
    if (fs::is_symlink(status)) {
      // A link is never copied as a link (it would point out of the data folder, or anywhere
      // once moved): a link to a file inside the source is copied as that file's content, and
      // any other link refuses the install.
      const fs::path resolved = fs::canonical(source, ec);
      if (ec || !components_within(resolved, root) || !fs::is_regular_file(resolved, ec)) {
        return base::fail(ErrorCode::kInvalidInput,
                          "refusing to install a link that points outside the pipe's folder: " + source.string());
      }
      fs::remove(target, ec);
      fs::copy_file(resolved, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(io_error("failed to copy", source, ec));
    } else if (fs::is_directory(status)) {
      Result<void> r = copy_pipe_tree(source, target, root);
      if (!r) return r;
    } else if (fs::is_regular_file(status)) {
      fs::remove(target, ec);  // a link left at the target's name is replaced, not written through
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(io_error("failed to copy", source, ec));
    }
  }
  if (ec) return std::unexpected(io_error("failed to read", from, ec));
  return {};
}

}  // namespace

bool path_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  return components_within(p, f);
}

Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path root = fs::canonical(from, ec);
  if (ec) return std::unexpected(io_error("failed to read", from, ec));
  return copy_pipe_tree(from, to, root);
}

}  // namespace glimmerbox::core::pipes
