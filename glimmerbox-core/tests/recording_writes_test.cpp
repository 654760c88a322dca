#include "glimmerbox/core/recording_writes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::core {
namespace {

namespace fs = std::filesystem;
using WriteKind = RecordingWriteWatch::Kind;

bool has(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

// Each way a recordings folder refuses every write is named with the folder and what to do;
// a folder that takes a new file (or is missing and will be made) is no cause.
TEST(RecordingFolderProblem, NamesTheCauseAndTheFolder) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data-folder";
  const fs::path outside = tmp.path() / "other-disk";
  fs::create_directories(data);
  fs::create_directories(outside);
  const fs::path recordings = data / "data";
  const fs::path day = recordings / "2026-12-29";

  // The recordings folder is a link to another disk.
  fs::create_directory_symlink(outside, recordings);
  auto said = recording_folder_problem(day, data);
  ASSERT_TRUE(said);
  for (const std::string& part : {"the recordings folder " + recordings.string() + " is a link to " + outside.string(),
                                  std::string("recordings are refused"), "move the whole data folder " + data.string(),
                                  std::string("GLIMMERBOX_DATA_DIR"), std::string("\"Data directory\" in Settings")}) {
    EXPECT_TRUE(has(said, part)) << part << "\n" << *said;
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "the diagnosis wrote where the link points";

  // A link one level further down is named as itself.
  fs::remove(recordings);
  fs::create_directories(recordings);
  fs::create_directory_symlink(outside, day);
  EXPECT_TRUE(has(recording_folder_problem(day, data), "the folder " + day.string() + " is a link"));

  // A file where the folder should be.
  fs::remove(day);
  std::ofstream(day) << "x";
  EXPECT_TRUE(has(recording_folder_problem(day, data), day.string() + " is not a folder"));

  // Sound, or missing (made by the writer): nothing to say, and the probe is gone again.
  fs::remove(day);
  EXPECT_EQ(recording_folder_problem(day, data), std::nullopt);
  fs::create_directories(day);
  EXPECT_EQ(recording_folder_problem(day, data), std::nullopt);
  EXPECT_TRUE(fs::is_empty(day));

  // A folder made read-only refuses this user, unless the user is root, whom it does not
  // refuse (and whose writes then succeed: nothing to say either).
  fs::permissions(day, fs::perms(0555));
  said = recording_folder_problem(day, data);
  fs::permissions(day, fs::perms(0755));
  if (::geteuid() == 0) {
    EXPECT_EQ(said, std::nullopt);
  } else {
    EXPECT_TRUE(has(said, "may not write in the folder " + day.string() + " (permission denied)")) << said.value_or("");
    EXPECT_TRUE(has(said, "chmod u+rwx " + day.string()));
  }
}

// A sentence only after three failures in a row for one cause, gone with the next success;
// writers that fail alike are said once; a failure that is not the folder's is never said.
TEST(RecordingWriteWatch, ReportsAStreakOfOneCauseUntilASuccess) {
  test::TempDir tmp;
  const fs::path data = tmp.path();
  const fs::path recordings = data / "data";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, recordings);

  RecordingWriteWatch watch;
  for (std::uint32_t i = 1; i < RecordingWriteWatch::kFailuresInARow; ++i) watch.failed(WriteKind::kScreen, "monitor 1", recordings, data);
  EXPECT_TRUE(watch.problems(WriteKind::kScreen).empty()) << "a one-off is not a problem";
  watch.failed(WriteKind::kScreen, "monitor 1", recordings, data);
  ASSERT_EQ(watch.problems(WriteKind::kScreen).size(), 1u);
  EXPECT_TRUE(has(watch.problems(WriteKind::kScreen)[0], "is a link"));
  EXPECT_TRUE(watch.problems(WriteKind::kAudio).empty()) << "kinds are told apart";

  // A second monitor failing alike: the sentence once.
  for (std::uint32_t i = 0; i < RecordingWriteWatch::kFailuresInARow; ++i) watch.failed(WriteKind::kScreen, "monitor 2", recordings, data);
  EXPECT_EQ(watch.problems(WriteKind::kScreen).size(), 1u);
  // One success shows the folder takes files, also for a writer gone since.
  watch.succeeded(WriteKind::kScreen, "monitor 1");
  EXPECT_TRUE(watch.problems(WriteKind::kScreen).empty());

  // The folder mended: failures now are not the folder's (nothing said), and a success clears.
  fs::remove(recordings);
  fs::create_directories(recordings);
  for (std::uint32_t i = 0; i < RecordingWriteWatch::kFailuresInARow; ++i) watch.failed(WriteKind::kScreen, "monitor 2", recordings, data);
  watch.succeeded(WriteKind::kScreen, "monitor 1");
  EXPECT_TRUE(watch.problems(WriteKind::kScreen).empty());

  // A change of cause starts the count again.
  fs::remove(recordings);
  fs::create_directory_symlink(outside, recordings);
  watch.failed(WriteKind::kAudio, "Mic (input)", recordings, data);
  watch.failed(WriteKind::kAudio, "Mic (input)", recordings, data);
  fs::remove(recordings);
  std::ofstream(recordings) << "x";
  watch.failed(WriteKind::kAudio, "Mic (input)", recordings, data);
  EXPECT_TRUE(watch.problems(WriteKind::kAudio).empty());
  watch.failed(WriteKind::kAudio, "Mic (input)", recordings, data);
  watch.failed(WriteKind::kAudio, "Mic (input)", recordings, data);
  ASSERT_EQ(watch.problems(WriteKind::kAudio).size(), 1u);
  EXPECT_TRUE(has(watch.problems(WriteKind::kAudio)[0], "is not a folder"));
}

}  // namespace
}  // namespace glimmerbox::core
