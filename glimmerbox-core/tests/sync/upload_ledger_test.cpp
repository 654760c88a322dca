// The ledger of uploads whose outcome may be unheard: what it holds survives the process (a
// new object reads the file back), a line cut short by a kill is dropped, one object serves a
// file, and the file is rewritten once most of it is settled.

#include "glimmerbox/core/sync/upload_ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::core::sync {
namespace {

using Entry = UploadLedger::Entry;

TEST(UploadLedgerTest, EntriesSurviveTheProcessAndATornLineIsDropped) {
  test::TempDir dir("gb-ledger");
  const std::filesystem::path file = dir.path() / "uploads.ledger";
  {
    auto ledger = UploadLedger::open(file);
    ledger->put({"sync:ocr:a", "blob-a", "[1,2]"});
    ledger->put({"sync:ocr:b", "blob-b", "[3]"});
    ledger->put({"archive:video:7", "blob-v", ""});
    ledger->put({"sync:ocr:a", "blob-a2", "[1,2]"});  // replaces the first
    ledger->erase("sync:ocr:b");
    ledger->put({"sync:input:tab", "blob-t", "a\tb"});  // cannot be written: memory only
    EXPECT_EQ(UploadLedger::open(file), ledger) << "one object per file while it lives";
    EXPECT_EQ(ledger->find("sync:input:tab")->note, "a\tb");
  }
  // A process killed in the middle of an append leaves a line without its end.
  std::ofstream(file, std::ios::app) << "+\tsync:ocr:torn\tblob-x\t[9";

  auto ledger = UploadLedger::open(file);
  EXPECT_EQ(ledger->with_prefix("sync:ocr:"), (std::vector<Entry>{{"sync:ocr:a", "blob-a2", "[1,2]"}}));
  EXPECT_EQ(ledger->find("archive:video:7"), (Entry{"archive:video:7", "blob-v", ""}));
  EXPECT_FALSE(ledger->find("sync:input:tab"));
  EXPECT_FALSE(ledger->find("sync:ocr:torn"));
  EXPECT_TRUE(UploadLedger::in_memory()->with_prefix("").empty());
}

TEST(UploadLedgerTest, AFileMostlySettledIsRewrittenWithWhatIsLive) {
  test::TempDir dir("gb-ledger");
  const std::filesystem::path file = dir.path() / "uploads.ledger";
  auto ledger = UploadLedger::open(file);
  ledger->put({"archive:meta:kept", "blob-kept", "note"});
  for (int i = 0; i < 200; ++i) {
    const std::string key = "sync:transcripts:" + std::to_string(i);
    ledger->put({key, "blob-" + std::to_string(i), "[" + std::to_string(i) + "]"});
    ledger->erase(key);
  }
  EXPECT_LT(std::filesystem::file_size(file), 4096u) << "settled lines are not kept for ever";
  ledger.reset();
  EXPECT_EQ(UploadLedger::open(file)->with_prefix(""), (std::vector<Entry>{{"archive:meta:kept", "blob-kept", "note"}}));
}

}  // namespace
}  // namespace glimmerbox::core::sync
