// File operations on pipe folders: the atomic rewrite of a pipe.md, the folder copy of an
// install, and the check that a name is one folder. Every write goes through the foundation's
// file_replace.h, inside the data folder: a pipe's agent works in its pipe's folder and may
// leave links there.

#include <system_error>

#include "glimmerbox/base/file_replace.h"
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
  // An install stages its copy in such a folder, and an engine start clears them away.
  if (name.starts_with(kInstallStagingPrefix)) return false;
  if (name.find_first_of(std::string_view("/\\:", 3)) != std::string_view::npos) return false;
  // A name is shown in lists and written into log lines and notifications: no control
  // character (C0 with NUL, DEL, C1 as UTF-8) may break or restyle the line it stands in.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xe0) == 0x80) return false;
  }
  return true;
}

Result<void> write_file_atomically(const fs::path& path, std::string_view text, const fs::path& within) {
  return base::replace_file(path, text, base::FileWrite{.mode = 0644, .within = within});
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

// The mode a copy gets: the source's, without write access for others (a script stays
// runnable).
mode_t copy_mode(const fs::file_status& status) {
  return static_cast<mode_t>(status.permissions() & fs::perms::all) & 0755;
}

Result<void> copy_pipe_tree(const fs::path& from, const fs::path& to, const fs::path& root, const fs::path& within) {
  if (Result<void> made = base::create_folders(to, within); !made) return made;
  std::error_code ec;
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
      const fs::file_status linked = fs::status(resolved, ec);
      if (Result<void> copied = base::copy_file_replacing(resolved, target, {.mode = copy_mode(linked), .within = within});
          !copied) {
        return copied;
      }
    } else if (fs::is_directory(status)) {
      Result<void> r = copy_pipe_tree(source, target, root, within);
      if (!r) return r;
    } else if (fs::is_regular_file(status)) {
      // A link left at the target's name is replaced, not written through.
      if (Result<void> copied = base::copy_file_replacing(source, target, {.mode = copy_mode(status), .within = within});
          !copied) {
        return copied;
      }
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

Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to, const fs::path& within) {
  std::error_code ec;
  const fs::path root = fs::canonical(from, ec);
  if (ec) return std::unexpected(io_error("failed to read", from, ec));
  return copy_pipe_tree(from, to, root, within);
}

}  // namespace glimmerbox::core::pipes
