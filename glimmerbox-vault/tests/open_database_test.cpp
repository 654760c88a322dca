// The vault beside a database this process holds open through SQLite, as the engine holds it
// once a vault exists: no vault step may open db.sqlite, its log or its index, since closing
// such a descriptor drops SQLite's locks and the next outside reader then deletes the log the
// process still writes into. After each step the process still holds its locks; what needs the
// file refuses instead, and says so.

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/database_hold.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/vault/file_format.h"
#include "glimmerbox/vault/manager.h"
#include "glimmerbox/vault/vault_state.h"

namespace glimmerbox::vault {
namespace {

namespace fs = std::filesystem;

// A WAL-mode database with one row, held open (as a pool connection holds it) until destroyed.
class OpenDatabase {
 public:
  explicit OpenDatabase(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  }
  ~OpenDatabase() { sqlite3_close(db_); }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) ADD_FAILURE() << (error ? error : "?");
    sqlite3_free(error);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(VaultBesideAnOpenDatabase, NoStepDropsTheDatabaseLocksAndWhatNeedsTheFileSaysSo) {
  test::TempDir dir;
  const fs::path db = dir.path() / "db.sqlite";
  OpenDatabase open(db);
  const auto held = [&](const char* step) {
    const test::DatabaseHold hold = test::database_hold(::getpid(), db);
    EXPECT_TRUE(hold.intact()) << "after " << step << ": " << hold.describe();
  };
  held("opening");

  base::Runtime runtime{base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
  auto first = VaultManager::create(dir.path(), runtime);
  ASSERT_TRUE(runtime.block_on(first->setup("pw")));
  held("set-up");
  // The engine's start after a vault exists: the state is read from the files again.
  auto restarted = VaultManager::create(dir.path(), runtime);
  EXPECT_EQ(restarted->state(), VaultState::unlocked());
  held("the manager of a restarted engine");
  EXPECT_EQ(detect_vault_state(dir.path()), VaultState::unlocked());
  (void)restarted->status();
  held("status");
  for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"}) {
    EXPECT_EQ(is_vault_encrypted_file(dir.path() / name), VaultResult<bool>(false)) << name;
  }
  held("looking for the vault magic");

  // An unlock's database step has nothing to do on a database SQLite holds: it is plain.
  const SecretKey key;
  EXPECT_EQ(decrypt_file_in_place(db, key), VaultResult<bool>(false));
  held("decrypting");
  // Encrypting it would need the file; refused, and the file stays as it was.
  VaultResult<bool> encrypted = encrypt_file_in_place(db, key);
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().message(),
            "io error: db.sqlite is open in this process's database: it is read through SQLite only");
  held("encrypting");

  // A lock whose database was not closed first converts what it can and reports the database.
  ASSERT_TRUE(runtime.block_on(first->lock()));
  ASSERT_TRUE(first->wait_idle_blocking(base::deadline_after(std::chrono::seconds(30))));
  held("a lock");
  const VaultStatus status = first->status();
  ASSERT_TRUE(status.migration_error);
  EXPECT_NE(status.migration_error->find(db.string() + ": io error: db.sqlite is open in this process's database"),
            std::string::npos)
      << *status.migration_error;
  open.exec("INSERT INTO t VALUES (2);");
  held("a write after it all");
}

}  // namespace
}  // namespace glimmerbox::vault
