#include "glimmerbox/base/database_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/base/text.h"

namespace glimmerbox::base {

namespace {

constexpr std::string_view kDatabaseSuffix = ".sqlite";
constexpr std::array<std::string_view, 3> kSideSuffixes = {"-wal", "-shm", "-journal"};

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> id_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The side-file suffix `name` ends with after ".sqlite", if any.
std::optional<std::string_view> side_suffix(std::string_view name) {
  for (std::string_view suffix : kSideSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix) &&
        name.substr(0, name.size() - suffix.size()).ends_with(kDatabaseSuffix)) {
      return suffix;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_database_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.ends_with(kDatabaseSuffix) || side_suffix(name).has_value();
}

std::filesystem::path database_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::optional<std::string_view> suffix = side_suffix(name);
  if (!suffix) return path;
  return path.parent_path() / name.substr(0, name.size() - suffix->size());
}

Result<bool> held_by_this_process(const std::filesystem::path& path) {
  if (!is_database_file_name(path)) return false;
  const std::optional<FileId> database = id_of(database_of(path));
  const std::optional<FileId> file = id_of(path);
  if (!database && !file) return false;

  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return fail(ErrorCode::kIo, "cannot list this process's descriptors: " + errno_text(errno));
  const int own = ::dirfd(listing);
  bool held = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view text = entry->d_name;
    int fd = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (ec != std::errc() || end != text.data() + text.size() || fd == own) continue;
    struct stat st {};
    // A descriptor closed since the listing was read is simply gone.
    if (::fstat(fd, &st) != 0) continue;
    const FileId id{st.st_dev, st.st_ino};
    if ((database && id == *database) || (file && id == *file)) {
      held = true;
      break;
    }
  }
  ::closedir(listing);
  return held;
}

Result<OwnedFd> open_outside_sqlite(const std::filesystem::path& path, int flags, mode_t mode) {
  const Result<bool> held = held_by_this_process(path);
  // Unknown counts as held: a wrong guess here costs the database its locks.
  if (!held) return fail(ErrorCode::kBusy, path.filename().string() + " is not opened: " + held.error().message);
  if (*held) {
    return fail(ErrorCode::kBusy,
                path.filename().string() + " is open in this process's database: it is read through SQLite only");
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(ErrorCode::kIo, errno_text(errno));
  return OwnedFd(fd);
}

Result<std::string> read_file_outside_sqlite(const std::filesystem::path& path) {
  Result<OwnedFd> fd = open_outside_sqlite(path, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  std::string bytes;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorCode::kIo, errno_text(errno));
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace glimmerbox::base
