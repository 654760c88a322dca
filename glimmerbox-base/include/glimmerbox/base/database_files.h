#pragma once
// Opening the files of a SQLite database (the database itself and its "-wal", "-shm" and
// "-journal" beside it) from outside SQLite.
//
// POSIX record locks belong to a process and a file, not to a descriptor: closing any one
// descriptor of a file drops every lock the process holds on that file. SQLite keeps the locks
// of an open database through its own descriptors: in WAL mode a shared lock on the database
// that tells every other program it is in use, and one on the -shm index. A single open() and
// close() of one of these files by other code of the same process therefore drops them without
// a sign. The next program that opens the database (the sqlite3 shell, a backup tool) then
// believes it is the last user: it checkpoints and deletes the log and the index, while this
// process goes on writing into files nobody will read again.
//
// So code of a process that may hold its database open never opens those files itself except
// through open_outside_sqlite(), which refuses while a descriptor of this process refers to
// the database (or to the file asked for); callers that only want to know, without opening,
// ask held_by_this_process(). A database SQLite holds open here is a plain database.
//
// Which names count: a name ending in ".sqlite", or in ".sqlite" followed by "-wal", "-shm" or
// "-journal". Other paths are opened as asked, unchecked.
//
// Thread-safe. A connection that SQLite opens on another thread at the very moment of a check is
// not seen by it: callers whose files SQLite may open meanwhile close the database first.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/owned_fd.h"

namespace glimmerbox::base {

// Whether `path` names a database file or one of its side files (see above).
[[nodiscard]] bool is_database_file_name(const std::filesystem::path& path);

// The database a side file belongs to ("a.sqlite" for "a.sqlite-wal"); `path` itself for the
// database and for any other name.
[[nodiscard]] std::filesystem::path database_of(const std::filesystem::path& path);

// Whether a descriptor of this process refers to the database of `path` or to `path` itself.
// False for a name that is no database file and for files that do not exist. kIo when the
// process's descriptors cannot be listed (/proc/self/fd).
[[nodiscard]] Result<bool> held_by_this_process(const std::filesystem::path& path);

// open(2) of `path` with `flags` (O_CLOEXEC added) and `mode`, retried when interrupted.
// Refused with kBusy "<file name> is open in this process's database: it is read through SQLite
// only" when held_by_this_process(), kBusy "<file name> is not opened: <why>" when that cannot
// be told; kIo with the system's text
// (strerror) when the open fails.
[[nodiscard]] Result<OwnedFd> open_outside_sqlite(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The whole content of `path`, opened through open_outside_sqlite() and read to its end (a
// folder, which opens but does not read, fails with the system's text).
[[nodiscard]] Result<std::string> read_file_outside_sqlite(const std::filesystem::path& path);

}  // namespace glimmerbox::base
