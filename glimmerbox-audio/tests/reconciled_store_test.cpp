// The store step of reconciliation on a migrated database: what is written, deleted, removed
// and told, and what a failed replace leaves for the retry.

#include "glimmerbox/audio/reconciled_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::audio {
namespace {

namespace fs = std::filesystem;

class ReconciledStore : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    test::MigratedDatabaseTest::SetUp();
    data_ = dir_ / "data";
    fs::create_directories(data_ / "data");
    for (int id = 1; id <= 4; ++id) {
      const auto file = data_ / "data" / ("chunk" + std::to_string(id) + ".mp4");
      std::ofstream(file) << "audio";
      files_.push_back(file);
      exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (" + std::to_string(id) + ", '" + file.string() +
           "', '2024-05-06T07:08:09+00:00')");
    }
    exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
         "is_input_device, transcription_engine) VALUES (1, 0, '2024-05-06T07:08:09+00:00', 'old text', 'mic', 1, 'x')");
    callback_ = std::make_shared<const TranscriptionCallback>([this](const TranscriptionEvent& e) { events_.push_back(e); });
  }

  PendingTranscription group(std::string text, std::vector<std::int64_t> secondary) {
    PendingTranscription p;
    p.audio_chunk_id = 1;
    p.transcription = std::move(text);
    p.engine = "Deepgram";
    p.device = "mic";
    p.is_input = true;
    p.timestamp = *base::parse_rfc3339("2024-05-06T07:08:09.750Z");
    p.duration_secs = 90.5;
    p.speaker_id = 3;
    p.secondary_chunk_ids = std::move(secondary);
    p.file_path = files_[0].string();
    return p;
  }

  base::Result<std::uint64_t> store(PendingTranscription p, std::vector<fs::path> files, bool with_data_dir = true) {
    return runtime_.block_on(reconciliation_store_merged_transcription(
        *db_, std::move(p), std::move(files), callback_, with_data_dir ? std::optional(data_) : std::nullopt));
  }

  fs::path data_;
  std::vector<fs::path> files_;
  std::vector<TranscriptionEvent> events_;
  std::shared_ptr<const TranscriptionCallback> callback_;
};

TEST_F(ReconciledStore, StoresOnThePrimaryAndRemovesTheRest) {
  auto p = group("  merged text \n", {2, 3});
  ASSERT_TRUE(write_pending_transcription(data_, p));
  auto stored = store(p, {files_[1], files_[2]});
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, 3u);

  EXPECT_EQ(scalar("SELECT group_concat(transcription || '|' || end_time || '|' || speaker_id || '|' || "
                   "transcription_engine) FROM audio_transcriptions WHERE audio_chunk_id = 1"),
            "merged text|90.5|3|Deepgram");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM audio_chunks"), "1,4");
  EXPECT_TRUE(fs::exists(files_[0]));
  EXPECT_FALSE(fs::exists(files_[1]));
  EXPECT_FALSE(fs::exists(files_[2]));
  EXPECT_FALSE(fs::exists(data_ / "pending-transcriptions" / "chunk-1.json"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (TranscriptionEvent{0.0, 90.5, 3, "  merged text \n", "mic", files_[0].string(), 1, 90.5,
                                            1714979289, true}));
}

TEST_F(ReconciledStore, BlankTextKeepsTheRowsButFinishesTheGroup) {
  auto stored = store(group(" \t ", {2, 3, 4}), {});  // read back from a pending file: no paths
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 4u);
  EXPECT_EQ(scalar("SELECT transcription FROM audio_transcriptions WHERE audio_chunk_id = 1"), "old text");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM audio_chunks"), "1");
  EXPECT_TRUE(fs::exists(files_[1]));  // no paths given, none removed
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ReconciledStore, FailedReplaceLeavesEverythingForTheRetry) {
  auto p = group("text", {2});
  ASSERT_TRUE(write_pending_transcription(data_, p));
  exec("ALTER TABLE audio_transcriptions RENAME TO audio_transcriptions_gone");
  auto stored = store(p, {files_[1]});
  ASSERT_FALSE(stored);
  EXPECT_THAT(stored.error().message, ::testing::HasSubstr("audio_transcriptions"));
  EXPECT_TRUE(fs::exists(data_ / "pending-transcriptions" / "chunk-1.json"));
  EXPECT_TRUE(fs::exists(files_[1]));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_chunks"), "4");
  EXPECT_TRUE(events_.empty());
}

TEST_F(ReconciledStore, OnlyFilesInsideTheDataFolderAreDeleted) {
  const auto outside = dir_ / "outside.mp4";
  std::ofstream(outside) << "not ours";
  fs::create_symlink(outside, data_ / "data" / "link.mp4");
  // The database's log beside the media is no chunk file, whatever a row says.
  const auto log = data_ / "db.sqlite-wal";
  std::ofstream(log) << "log";
  auto stored = store(group("text", {2, 3, 4}), {files_[1], outside, data_ / "data" / "link.mp4",
                                                 data_ / "data" / ".." / ".." / "outside.mp4", log});
  ASSERT_TRUE(stored);
  EXPECT_FALSE(fs::exists(files_[1]));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(log));
  // Without a data folder nothing can be checked, so nothing is deleted.
  auto again = store(group("text", {}), {files_[3]}, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::exists(files_[3]));
}

}  // namespace
}  // namespace glimmerbox::audio
