#include "glimmerbox/engine/media/local_media_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "glimmerbox/base/database_files.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/vault/vault_state.h"

namespace glimmerbox::engine::media {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::fail;

bool is_within(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    // A trailing separator leaves an empty last component in the folder: it matches anything.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

std::optional<fs::path> place_in_media_folder(const fs::path& stored) {
  if (!stored.is_absolute()) return std::nullopt;
  std::optional<fs::path> place;
  for (const fs::path& component : stored) {
    if (component == vault::kMediaFolderName) {
      place.emplace();
    } else if (place) {
      if (component == "." || component == "..") return std::nullopt;
      if (!component.empty()) *place /= component;
    }
  }
  if (place && place->empty()) return std::nullopt;
  return place;
}

namespace {

// The stored path's file at the same place below the media folder of `root` (canonical), when
// it exists there and stays inside `root` once its links are followed.
std::optional<fs::path> moved_media_path(const fs::path& root, const fs::path& stored) {
  const std::optional<fs::path> place = place_in_media_folder(stored);
  if (!place) return std::nullopt;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(root / vault::kMediaFolderName / *place, ec);
  if (ec || !fs::exists(resolved, ec) || ec) return std::nullopt;
  if (!is_within(root, resolved) || resolved == root) return std::nullopt;
  return resolved;
}

// The refusals that need no file system; checked before the data folder is read.
base::Result<void> check_local(std::string_view path) {
  if (path.empty()) return fail(ErrorCode::kInvalidInput, "empty media path");
  if (path.starts_with(kCloudPathPrefix)) {
    return fail(ErrorCode::kInvalidInput, fmt::format("media path is stored in the cloud: {}", path));
  }
  return {};
}

}  // namespace

base::Result<LocalMediaPath> LocalMediaPath::resolve(const fs::path& data_dir, std::string_view path) {
  if (auto local = check_local(path); !local) return fail(local.error());
  auto root = canonical_folder(data_dir);
  if (!root) return fail(root.error());
  return resolve_in(*root, path);
}

base::Result<fs::path> LocalMediaPath::canonical_folder(const fs::path& data_dir) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) return fail(ErrorCode::kIo, fmt::format("data folder {}: {}", data_dir.string(), ec.message()));
  return root;
}

base::Result<LocalMediaPath> LocalMediaPath::resolve_in(const fs::path& root, std::string_view path) {
  if (auto local = check_local(path); !local) return fail(local.error());
  std::error_code ec;
  fs::path candidate(path);
  if (candidate.is_relative()) candidate = root / candidate;
  fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec) return fail(ErrorCode::kIo, fmt::format("media path {}: {}", path, ec.message()));
  std::optional<fs::path> inside;
  if (is_within(root, resolved) && resolved != root) {
    inside = std::move(resolved);
  } else {
    inside = moved_media_path(root, candidate);
  }
  if (!inside) return fail(ErrorCode::kPermissionDenied, fmt::format("media path is outside the data folder: {}", path));
  // Canonical, so a link named like a picture is judged by the file it leads to.
  if (base::is_database_file_name(*inside)) {
    return fail(ErrorCode::kPermissionDenied, fmt::format("media path is a file of the database: {}", path));
  }
  return LocalMediaPath(std::move(*inside));
}

base::Result<std::string> read_media_file(const LocalMediaPath& file) {
  return base::read_file_outside_sqlite(file.path());
}

base::Result<std::string> read_media_head(const LocalMediaPath& file, std::size_t bytes) {
  base::Result<base::OwnedFd> in = base::open_outside_sqlite(file.path(), O_RDONLY);
  if (!in) return fail(std::move(in.error()));
  std::string head(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    const ssize_t n = ::read(in->get(), head.data() + filled, bytes - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorCode::kIo, base::errno_text(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  return head;
}

base::Result<void> remove_media_file(const fs::path& data_dir, std::string_view path) {
  base::Result<LocalMediaPath> local = LocalMediaPath::resolve(data_dir, path);
  if (!local) return base::fail(std::move(local.error()));
  std::error_code ec;
  if (!fs::remove(local->path(), ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return base::fail(base::ErrorCode::kIo, ec.message());
  }
  return {};
}

}  // namespace glimmerbox::engine::media
