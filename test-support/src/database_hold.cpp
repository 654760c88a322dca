#include "glimmerbox/test/database_hold.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace glimmerbox::test {

namespace {

namespace fs = std::filesystem;

// A file as /proc/locks names it: "MAJ:MIN:INODE", device numbers in hex, inode in decimal.
struct LockedFile {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  friend bool operator==(const LockedFile&, const LockedFile&) = default;
};

std::optional<LockedFile> locked_file_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return LockedFile{major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// Whether /proc/locks has a POSIX lock of `pid` on `file`. Lines read
// "1: POSIX  ADVISORY  READ 1234 fe:00:10953016 128 128" (a waiter's: "1: -> POSIX ...").
bool locked_by(pid_t pid, const std::optional<LockedFile>& file) {
  if (!file) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, owner, name;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->") fields >> kind;
    if (kind != "POSIX" || !(fields >> mode >> access >> owner >> name)) continue;
    if (owner != std::to_string(pid)) continue;
    LockedFile found;
    if (std::sscanf(name.c_str(), "%x:%x:%llu", &found.major, &found.minor, &found.inode) == 3 && found == *file) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string DatabaseHold::describe() const {
  std::string text = "lock on the database: " + std::string(database_locked ? "held" : "dropped") +
                     ", lock on the index: " + (index_locked ? "held" : "dropped");
  for (const std::string& file : deleted_files) text += "; deleted file held open: " + file;
  return text;
}

DatabaseHold database_hold(pid_t pid, const fs::path& database) {
  DatabaseHold hold;
  fs::path index = database;
  index += "-shm";
  hold.database_locked = locked_by(pid, locked_file_of(database));
  hold.index_locked = locked_by(pid, locked_file_of(index));
  const std::string name = database.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code read_ec;
    const std::string target = fs::read_symlink(it->path(), read_ec).string();
    if (read_ec) continue;
    if (fs::path(target).filename().string().starts_with(name) && std::string_view(target).ends_with(" (deleted)")) {
      hold.deleted_files.push_back(it->path().filename().string() + " -> " + target);
    }
  }
  return hold;
}

}  // namespace glimmerbox::test
