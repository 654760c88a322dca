// Files of a database this process holds open are never opened beside it: a descriptor held
// here (as SQLite holds its own) makes the database and every side file of it refused, by name
// and by identity, while other files and other databases open as usual.

#include "glimmerbox/base/database_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace glimmerbox::base {
namespace {

namespace fs = std::filesystem;

class DatabaseFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gb-database-files-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm", "other.sqlite", "frame.jpg"}) {
      std::ofstream(dir_ / name) << "x";
    }
  }
  void TearDown() override {
    held_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  OwnedFd held_;
};

TEST_F(DatabaseFilesTest, NamesOfADatabaseAndItsSideFiles) {
  EXPECT_TRUE(is_database_file_name("/d/db.sqlite"));
  EXPECT_TRUE(is_database_file_name("/d/db.sqlite-wal"));
  EXPECT_TRUE(is_database_file_name("/d/db.sqlite-journal"));
  EXPECT_FALSE(is_database_file_name("/d/db.vault_tmp"));
  EXPECT_FALSE(is_database_file_name("/d/-wal"));
  EXPECT_FALSE(is_database_file_name("/d/notes.txt-shm"));
  EXPECT_EQ(database_of("/d/db.sqlite-shm"), fs::path("/d/db.sqlite"));
  EXPECT_EQ(database_of("/d/db.sqlite"), fs::path("/d/db.sqlite"));
}

TEST_F(DatabaseFilesTest, ADatabaseHeldHereIsRefusedWithEverySideFileAndOthersOpen) {
  held_ = OwnedFd(::open((dir_ / "db.sqlite").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held_.valid());
  // The same file under another name of the folder is the same database.
  fs::create_directories(dir_ / "sub");
  struct Case {
    fs::path path;
    bool held;
  };
  const Case cases[] = {
      {dir_ / "db.sqlite", true},
      {dir_ / "sub" / ".." / "db.sqlite", true},
      {dir_ / "db.sqlite-wal", true},
      {dir_ / "db.sqlite-shm", true},
      {dir_ / "db.sqlite-journal", true},  // missing, but its database is held
      {dir_ / "other.sqlite", false},
      {dir_ / "frame.jpg", false},
      {dir_ / "missing.sqlite", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    Result<bool> held = held_by_this_process(c.path);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(*held, c.held);
    Result<OwnedFd> opened = open_outside_sqlite(c.path, O_RDONLY);
    if (c.held) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, ErrorCode::kBusy);
      EXPECT_EQ(opened.error().message,
                c.path.filename().string() + " is open in this process's database: it is read through SQLite only");
    } else if (fs::exists(c.path)) {
      EXPECT_TRUE(opened) << opened.error().message;
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, "No such file or directory");
    }
  }
  // Reading goes the same road.
  EXPECT_EQ(read_file_outside_sqlite(dir_ / "frame.jpg"), Result<std::string>("x"));
  EXPECT_EQ(read_file_outside_sqlite(dir_ / "db.sqlite-wal").error().code, ErrorCode::kBusy);

  // Once the database is closed here, its files open again.
  held_.reset();
  EXPECT_EQ(read_file_outside_sqlite(dir_ / "db.sqlite"), Result<std::string>("x"));
  EXPECT_EQ(read_file_outside_sqlite(dir_).error().message, "Is a directory");
}

}  // namespace
}  // namespace glimmerbox::base
