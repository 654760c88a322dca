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

// A file as the kernel names it in a lock line: "MAJ:MIN:INODE", device numbers in hex, inode
// in decimal.
struct LockedFile {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  friend bool operator==(const LockedFile&, const LockedFile&) = default;
};

// The file `path` names (links followed); nothing when it cannot be reached.
std::optional<LockedFile> locked_file_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return LockedFile{major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// Whether one of the "lock:" lines of a descriptor's /proc/<pid>/fdinfo entry is a POSIX lock on
// `file`. Lines read "lock:\t1: POSIX  ADVISORY  READ 1234 fe:00:10953016 128 128"; the kernel lists
// there only the locks the descriptor's process holds through that open file.
bool posix_lock_in(const std::string& fdinfo, const LockedFile& file) {
  std::istringstream lines(fdinfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("lock:")) continue;
    std::istringstream fields(line.substr(5));
    std::string number, kind, mode, access, owner, name;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->") fields >> kind;  // a waiter's line
    if (kind != "POSIX" || !(fields >> mode >> access >> owner >> name)) continue;
    LockedFile found;
    if (std::sscanf(name.c_str(), "%x:%x:%llu", &found.major, &found.minor, &found.inode) == 3 && found == file) {
      return true;
    }
  }
  return false;
}

// Whether process `pid` holds a POSIX lock on `file`, read descriptor by descriptor: each
// descriptor of that file (stat() through /proc/<pid>/fd, which opens nothing) and the locks its
// fdinfo lists. Not from /proc/locks: that one list of the whole machine's locks is read in
// pieces, and a lock another process lets go between two pieces shifts the rest, so that a line
// is skipped; on a busy machine a lock held all along then reads as dropped. A descriptor's
// fdinfo is made at once, and SQLite holds each lock through the one descriptor that took it.
bool locked_by(pid_t pid, const std::optional<LockedFile>& file) {
  if (!file) return false;
  const fs::path process = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (fs::directory_iterator it(process / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    // A descriptor closed since the listing was read is simply gone.
    if (locked_file_of(it->path()) != file) continue;
    std::ifstream info(process / "fdinfo" / it->path().filename());
    std::ostringstream text;
    text << info.rdbuf();
    if (posix_lock_in(text.str(), *file)) return true;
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
