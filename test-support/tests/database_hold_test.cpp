// What database_hold() reports of a process's locks on a database and its index. The locks are
// laid as SQLite lays them in WAL mode (a shared range of db.sqlite; the dead-man byte of
// db.sqlite-shm, with read marks taken and let go beside it), and the machine around the check
// is busy: other processes take bunches of locks and let them go, as a full suite's tests and
// engines do. A hold that is there must never read as dropped, and one that is gone must.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/test/database_hold.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SQLite's lock places: the shared range of the database (from its PENDING byte on), and the
// index's read marks and dead-man byte (held shared while any connection of the process is open).
constexpr off_t kSharedFirst = 0x40000002;
constexpr off_t kSharedSize = 510;
constexpr off_t kLastReadMark = 127;
constexpr off_t kDeadMan = 128;

bool lock(int fd, short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return ::fcntl(fd, F_SETLK, &fl) == 0;
}

int open_file(const fs::path& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// Processes that each lock `per_process` files of `folder` and let them all go, over and over,
// until stopped: the locks of the machine's other programs, which come and go in bunches.
class BusyNeighbours {
 public:
  BusyNeighbours(const fs::path& folder, int processes, int per_process) {
    for (int p = 0; p < processes; ++p) {
      std::vector<std::string> names;
      for (int i = 0; i < per_process; ++i) names.push_back((folder / ("n" + std::to_string(p) + "_" + std::to_string(i))).string());
      for (const std::string& name : names) ::close(open_file(name));
      std::vector<int> fds(names.size(), -1);
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Only system calls here: the parent has threads.
        for (;;) {
          for (std::size_t i = 0; i < names.size(); ++i) {
            fds[i] = ::open(names[i].c_str(), O_RDWR);
            if (fds[i] >= 0) lock(fds[i], F_WRLCK, 0, 1);
          }
          for (int fd : fds) ::close(fd);
        }
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~BusyNeighbours() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t started() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

TEST(DatabaseHold, AHeldDatabaseReadsAsHeldWhileOtherLocksComeAndGoAndADroppedLockReadsAsDropped) {
  TempDir dir("gb-database-hold");
  const fs::path db = dir.path() / "db.sqlite";
  const fs::path index = dir.path() / "db.sqlite-shm";
  const int db_fd = open_file(db);
  const int index_fd = open_file(index);
  ASSERT_GE(db_fd, 0);
  ASSERT_GE(index_fd, 0);
  EXPECT_FALSE(database_hold(::getpid(), db).database_locked) << "no lock taken yet";
  ASSERT_TRUE(lock(db_fd, F_RDLCK, kSharedFirst, kSharedSize));
  ASSERT_TRUE(lock(index_fd, F_RDLCK, kDeadMan, 1));

  {
    BusyNeighbours neighbours(dir.path(), 2, 150);
    ASSERT_EQ(neighbours.started(), 2u);
    // A reader's mark beside the dead-man byte merges with its lock and parts from it again.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      while (reading) {
        lock(index_fd, F_RDLCK, kLastReadMark, 1);
        lock(index_fd, F_UNLCK, kLastReadMark, 1);
      }
    });
    int checks = 0;
    int dropped = 0;
    std::string first_drop;
    for (const auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end; ++checks) {
      const DatabaseHold hold = database_hold(::getpid(), db);
      if (hold.intact()) continue;
      if (dropped++ == 0) first_drop = hold.describe();
    }
    reading = false;
    reader.join();
    EXPECT_EQ(dropped, 0) << "of " << checks << " checks; the first: " << first_drop;
  }

  // Another descriptor of the index opened and closed here drops this process's lock on it.
  ::close(open_file(index));
  DatabaseHold hold = database_hold(::getpid(), db);
  EXPECT_TRUE(hold.database_locked) << hold.describe();
  EXPECT_FALSE(hold.index_locked) << hold.describe();
  ::close(db_fd);
  hold = database_hold(::getpid(), db);
  EXPECT_FALSE(hold.database_locked) << hold.describe();

  // A deleted index still open here is named; the hold is then not intact.
  ASSERT_TRUE(lock(index_fd, F_RDLCK, kDeadMan, 1));
  fs::remove(index);
  hold = database_hold(::getpid(), db);
  ASSERT_EQ(hold.deleted_files.size(), 1u) << hold.describe();
  EXPECT_NE(hold.deleted_files[0].find("db.sqlite-shm (deleted)"), std::string::npos) << hold.describe();
  EXPECT_FALSE(hold.index_locked) << "a deleted index is no lock on the file of that name";
  ::close(index_fd);
}

}  // namespace
}  // namespace glimmerbox::test
