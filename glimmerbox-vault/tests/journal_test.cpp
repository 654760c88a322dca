// The conversion journal: entries of the same direction resume, a journal of the other
// direction is never used, and damaged lines end the reading.

#include "glimmerbox/vault/journal.h"

#include <fstream>

#include <gtest/gtest.h>

#include "glimmerbox/test/temp_dir.h"
#include "vault_test_support.h"

namespace glimmerbox::vault {
namespace {

using test_support::write_file;

TEST(JournalTest, ReadsOnlyTheJournalOfItsOwnDirection) {
  test::TempDir dir;
  const auto journal = dir.path() / ".vault_journal";
  EXPECT_EQ(read_journal(journal, MigrationDirection::kLock).lines, 0U);

  ASSERT_TRUE(start_journal(journal, MigrationDirection::kLock));
  ASSERT_TRUE(append_journal(journal, "/d/data/a.jpg"));
  ASSERT_TRUE(append_journal(journal, "/d/data/b.mp4"));
  const JournalContents lock = read_journal(journal, MigrationDirection::kLock);
  EXPECT_FALSE(lock.foreign);
  EXPECT_EQ(lock.lines, 2U);
  EXPECT_TRUE(lock.done.contains("/d/data/a.jpg"));
  EXPECT_TRUE(lock.done.contains("/d/data/b.mp4"));

  const JournalContents unlock = read_journal(journal, MigrationDirection::kUnlock);
  EXPECT_TRUE(unlock.foreign);
  EXPECT_TRUE(unlock.done.empty());

  // A journal without a direction line cannot be trusted either way.
  write_file(journal, "/d/data/a.jpg\n");
  EXPECT_TRUE(read_journal(journal, MigrationDirection::kLock).foreign);
}

TEST(JournalTest, StripsLineEndingsAndStopsAtInvalidUtf8) {
  test::TempDir dir;
  const auto journal = dir.path() / ".vault_journal";
  write_file(journal, "# vault journal: unlock\r\n/d/a\r\n/d/b\n/d/\xff\xfe\n/d/c\n");
  const JournalContents contents = read_journal(journal, MigrationDirection::kUnlock);
  EXPECT_EQ(contents.lines, 2U);
  EXPECT_TRUE(contents.done.contains("/d/a"));
  EXPECT_TRUE(contents.done.contains("/d/b"));
  EXPECT_FALSE(contents.done.contains("/d/c"));
}

}  // namespace
}  // namespace glimmerbox::vault
