// Conversion of the media folder: what is converted, how a journal resumes, how failures and
// stop requests are reported.

#include "glimmerbox/vault/migration.h"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/vault/file_format.h"
#include "vault_test_support.h"

namespace glimmerbox::vault {
namespace {

namespace fs = std::filesystem;

using test_support::write_file;
bool is_encrypted(const fs::path& path) { return test_support::is_encrypted(path); }

class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x42);
    key_ = SecretKey(bytes);
    // a.jpg and a.mp4 share the temporary name a.vault_tmp: they must not be staged together.
    files_ = {{"2024-01-01/a.jpg", std::string(1000, 'a')},
              {"2024-01-01/a.mp4", std::string(2000, 'm')},
              {"2024-01-01/b.mp4", std::string(70000, 'b')},
              {"deep/er/c.mp4", std::string(5, 'c')},
              {"empty.bin", ""}};
    for (const auto& [name, content] : files_) write_file(media_ / name, content);
  }

  VaultResult<MigrationReport> convert(MigrationDirection direction, std::stop_token stop = {}) {
    return convert_data_dir(direction, dir_.path(), media_, key_, progress_, stop);
  }

  test::TempDir dir_;
  fs::path media_ = dir_.path() / "data";
  fs::path journal_ = dir_.path() / ".vault_journal";
  SecretKey key_;
  ProgressSender progress_{MigrationProgress{}};
  std::map<std::string, std::string> files_;
};

TEST_F(MigrationTest, LocksAndUnlocksEveryRegularFileButNeverLinksOrLeftovers) {
  // Left by a killed conversion: removed, never converted or mistaken for data.
  write_file(media_ / "x.vault_tmp", "left by a failure");
  write_file(media_ / ".vault_journal", "not ours");
  const fs::path outside = dir_.path() / "outside.txt";
  write_file(outside, "outside the media folder");
  fs::create_symlink(outside, media_ / "link.txt");

  auto locked = convert(MigrationDirection::kLock);
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_EQ(locked->converted, files_.size());
  EXPECT_EQ(locked->failed, 0U);
  for (const auto& [name, content] : files_) EXPECT_TRUE(is_encrypted(media_ / name)) << name;
  EXPECT_FALSE(fs::exists(media_ / "x.vault_tmp"));
  EXPECT_EQ(test::read_file(media_ / ".vault_journal"), "not ours");
  EXPECT_EQ(test::read_file(outside), "outside the media folder");
  EXPECT_FALSE(fs::exists(journal_)) << "a finished conversion removes its journal";

  const MigrationProgress p = progress_.borrow();
  EXPECT_EQ(p.total_files, files_.size());
  EXPECT_EQ(p.done_files, files_.size());
  EXPECT_EQ(p.total_bytes, 1000U + 2000U + 70000U + 5U);
  EXPECT_EQ(p.done_bytes, p.total_bytes);

  auto unlocked = convert(MigrationDirection::kUnlock);
  ASSERT_TRUE(unlocked) << unlocked.error().message();
  EXPECT_EQ(unlocked->converted, files_.size());
  for (const auto& [name, content] : files_) EXPECT_EQ(test::read_file(media_ / name), content) << name;
}

TEST_F(MigrationTest, JournalOfTheSameDirectionResumesAndOfTheOtherIsDiscarded) {
  const fs::path a = media_ / "2024-01-01/a.jpg";
  ASSERT_TRUE(start_journal(journal_, MigrationDirection::kLock));
  ASSERT_TRUE(append_journal(journal_, a.string()));
  ASSERT_TRUE(append_journal(journal_, (media_ / "gone.jpg").string()));
  auto resumed = convert(MigrationDirection::kLock);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->resumed, 2U) << "entries of files that no longer exist count too";
  EXPECT_EQ(resumed->converted, files_.size() - 1);
  EXPECT_FALSE(is_encrypted(a)) << "a journalled file is not converted again";

  // An interrupted lock leaves its journal; the unlock that follows must not skip the files
  // that journal lists, or they would stay encrypted.
  ASSERT_TRUE(encrypt_file_in_place(a, key_));
  ASSERT_TRUE(start_journal(journal_, MigrationDirection::kLock));
  for (const auto& [name, content] : files_) ASSERT_TRUE(append_journal(journal_, (media_ / name).string()));
  auto unlocked = convert(MigrationDirection::kUnlock);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->resumed, 0U);
  for (const auto& [name, content] : files_) EXPECT_EQ(test::read_file(media_ / name), content) << name;
}

TEST_F(MigrationTest, FailingFileIsReportedNotJournalledAndDoesNotStopTheRest) {
  ASSERT_TRUE(convert(MigrationDirection::kLock));
  const fs::path bad = media_ / "2024-01-01/bad.jpg";
  write_file(bad, "GBVAULT1 with garbage after the magic");
  auto unlocked = convert(MigrationDirection::kUnlock);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->failed, 1U);
  ASSERT_EQ(unlocked->failures.size(), 1U);
  EXPECT_TRUE(unlocked->failures[0].starts_with(bad.string() + ": ")) << unlocked->failures[0];
  EXPECT_EQ(unlocked->converted, files_.size());
  for (const auto& [name, content] : files_) EXPECT_EQ(test::read_file(media_ / name), content) << name;
}

TEST_F(MigrationTest, StopRequestEndsTheWalkAndKeepsTheJournal) {
  std::stop_source stop;
  stop.request_stop();
  auto stopped = convert(MigrationDirection::kLock, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "migration task failed: cancelled");
  EXPECT_TRUE(fs::exists(journal_));
  auto stopped_unlock = convert(MigrationDirection::kUnlock, stop.get_token());
  ASSERT_FALSE(stopped_unlock);
  EXPECT_EQ(stopped_unlock.error().message(), "decrypt task failed: cancelled");
}

TEST_F(MigrationTest, MissingMediaFolderIsNothingToDo) {
  fs::remove_all(media_);
  auto r = convert(MigrationDirection::kLock);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->converted, 0U);
}

TEST_F(MigrationTest, AsyncFormsRunOnTheBlockingPool) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto locked = runtime.block_on(encrypt_data_dir(dir_.path(), media_, key_, progress_));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->converted, files_.size());
  auto unlocked = runtime.block_on(decrypt_data_dir(dir_.path(), media_, key_, progress_));
  ASSERT_TRUE(unlocked);
  for (const auto& [name, content] : files_) EXPECT_EQ(test::read_file(media_ / name), content) << name;
}

}  // namespace
}  // namespace glimmerbox::vault
