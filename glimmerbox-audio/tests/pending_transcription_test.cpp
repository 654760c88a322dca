// Pending-transcription files: their exact JSON text, what reading accepts and refuses, and the
// file operations.

#include "glimmerbox/audio/pending_transcription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::audio {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

PendingTranscription sample() {
  PendingTranscription p;
  p.audio_chunk_id = 42;
  p.transcription = " hello \"world\"\n";
  p.engine = "WhisperLargeV3Turbo";
  p.device = "Built-in Microphone";
  p.is_input = true;
  p.timestamp = *base::parse_rfc3339("2024-05-06T07:08:09Z");
  p.duration_secs = 30.0;
  p.file_path = "/data/mic_2024-05-06_07-08-09.mp4";
  return p;
}

TEST(PendingTranscription, CompactTextInMemberOrder) {
  auto p = sample();
  EXPECT_EQ(p.serialize(),
            R"({"audio_chunk_id":42,"transcription":" hello \"world\"\n","engine":"WhisperLargeV3Turbo",)"
            R"("device":"Built-in Microphone","is_input":true,"timestamp":"2024-05-06T07:08:09Z","duration_secs":30.0,)"
            R"("speaker_id":null,"secondary_chunk_ids":[],"file_path":"/data/mic_2024-05-06_07-08-09.mp4"})");
  auto back = PendingTranscription::deserialize(p.serialize());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);

  p.timestamp += std::chrono::milliseconds(123);
  p.speaker_id = 7;
  p.secondary_chunk_ids = {43, 44};
  p.duration_secs = 2.5;
  const auto text = p.serialize();
  EXPECT_THAT(text, HasSubstr(R"("timestamp":"2024-05-06T07:08:09.123Z","duration_secs":2.5,"speaker_id":7,)"
                              R"("secondary_chunk_ids":[43,44])"));
  EXPECT_EQ(PendingTranscription::deserialize(text), p);
}

TEST(PendingTranscription, ReadingAcceptsAndRefuses) {
  const std::string base = R"("audio_chunk_id":1,"transcription":"t","engine":"Deepgram","device":"d","is_input":false,)"
                           R"("duration_secs":1.0,"secondary_chunk_ids":[])";
  struct Case {
    const char* what;
    std::string json;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"no speaker, other order, unknown member", R"({"file_path":"f","timestamp":"2024-01-01T01:00:00+01:00","x":[1],)" + base + "}", ""},
      {"missing file_path", R"({"timestamp":"2024-01-01T00:00:00Z",)" + base + "}", "missing field `file_path`"},
      {"engine and device missing: engine named", R"({"audio_chunk_id":1,"transcription":"t","is_input":false,"timestamp":"2024-01-01T00:00:00Z","duration_secs":1.0,"secondary_chunk_ids":[],"file_path":"f"})", "missing field `engine`"},
      {"duplicate member", R"({"engine":"x","file_path":"f","timestamp":"2024-01-01T00:00:00Z",)" + base + "}", "duplicate field `engine`"},
      {"timestamp of the wrong type", R"({"file_path":"f","timestamp":5,)" + base + "}", "an RFC 3339 formatted date and time string"},
      {"timestamp that is no date", R"({"file_path":"f","timestamp":"yesterday",)" + base + "}", "yesterday"},
      {"trailing characters", R"({"file_path":"f","timestamp":"2024-01-01T00:00:00Z",)" + base + "}x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = PendingTranscription::deserialize(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.what << ": " << read.error().message;
      EXPECT_EQ(read->speaker_id, std::nullopt) << c.what;
      EXPECT_EQ(read->timestamp, *base::parse_rfc3339("2024-01-01T00:00:00Z")) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_THAT(read.error().message, HasSubstr(c.error)) << c.what;
    }
  }
}

TEST(PendingTranscription, FilesAreReplacedAndRemoved) {
  test::TempDir data;
  const auto file = data.path() / "pending-transcriptions" / "chunk-42.json";
  auto p = sample();
  ASSERT_TRUE(write_pending_transcription(data.path(), p));
  p.transcription = "second";
  ASSERT_TRUE(write_pending_transcription(data.path(), p));
  EXPECT_EQ(test::read_file(file), p.serialize());

  remove_pending_transcription(data.path(), 99);  // none: nothing happens
  EXPECT_TRUE(std::filesystem::exists(file));
  remove_pending_transcription(data.path(), 42);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "pending-transcriptions"));

  // A data folder that is a file: the folder cannot be made and the write says so.
  std::ofstream(data.path() / "plain") << "x";
  auto failed = write_pending_transcription(data.path() / "plain", p);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, StartsWith("failed to write"));
}

}  // namespace
}  // namespace glimmerbox::audio
