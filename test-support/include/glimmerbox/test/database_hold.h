#pragma once
// What a process keeps of a SQLite database it has open in WAL mode, read from /proc without
// opening any file of the database (which would itself drop the locks it looks at):
//   - the POSIX locks SQLite holds on db.sqlite (the shared lock that tells other programs the
//     database is in use) and on db.sqlite-shm, from the fdinfo of the process's descriptors of
//     those files (not from /proc/locks, which a busy machine's other locks make skip lines).
//     One close() of any other descriptor of those files in that process drops them;
//   - the descriptors of that process that name a deleted file of the database, from
//     /proc/<pid>/fd: a log or index some other program removed while this one writes on.
//
//   EXPECT_TRUE(test::database_hold(pid, db).intact()) << test::database_hold(pid, db).describe();

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace glimmerbox::test {

struct DatabaseHold {
  bool database_locked = false;             // a lock of the process on db.sqlite
  bool index_locked = false;                // a lock of the process on db.sqlite-shm
  std::vector<std::string> deleted_files;   // "<fd> -> <target>" of deleted database files

  // Both locks held and nothing deleted held open.
  [[nodiscard]] bool intact() const { return database_locked && index_locked && deleted_files.empty(); }
  [[nodiscard]] std::string describe() const;
};

// The hold of process `pid` on the database at `database` (its -shm beside it).
DatabaseHold database_hold(pid_t pid, const std::filesystem::path& database);

}  // namespace glimmerbox::test
