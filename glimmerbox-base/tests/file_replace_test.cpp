// The one write helper against what a program running as the same user can leave in a folder
// before we write there: a symbolic or hard link at the target's name or at its temporary
// name, a folder swapped for a link to elsewhere. Each case checks that the outside file is
// untouched and what the write did instead.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::base {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "pipes" / "p1");
    fs::create_directories(outside_);
    std::ofstream(victim_) << "the user's own file";
  }

  // Only what was planted (and the target) is left in the folder: no temporary file.
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_{"gb-file-replace"};
  const fs::path data_ = dir_.path() / "data";
  const fs::path outside_ = dir_.path() / "outside";
  const fs::path victim_ = outside_ / "victim.txt";
};

TEST_F(FileReplaceTest, LinksAtTheTargetOrItsOldTemporaryNameAreNeverWrittenThrough) {
  const fs::path folder = data_ / "pipes" / "p1";
  const fs::path target = folder / "pipe.md";
  struct Case {
    std::string name;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link at the old fixed temporary name", [&] { fs::create_symlink(victim_, folder / "pipe.md.tmp"); }},
      {"hard link at the old fixed temporary name", [&] { fs::create_hard_link(victim_, folder / "pipe.md.tmp"); }},
      {"symbolic link at the target", [&] { fs::create_symlink(victim_, target); }},
      {"hard link at the target", [&] { fs::create_hard_link(victim_, target); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.plant();
    ASSERT_TRUE(replace_file(target, "---\nenabled: true\n---\n", FileWrite{.mode = 0644, .within = data_}));
    EXPECT_EQ(read(victim_), "the user's own file");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
    EXPECT_EQ(read(target), "---\nenabled: true\n---\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (const std::string& name : names_in(folder)) EXPECT_TRUE(name == "pipe.md" || name == "pipe.md.tmp") << name;
  }
}

TEST_F(FileReplaceTest, AFolderSwappedForALinkIsRefusedAndNothingLandsOutside) {
  // pipes/p2 -> outside, and a folder below the data folder that is a link too.
  fs::create_directory_symlink(outside_, data_ / "pipes" / "p2");
  const auto refused = replace_file(data_ / "pipes" / "p2" / "pipe.md", "text", FileWrite{.mode = 0644, .within = data_});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kPermissionDenied);
  EXPECT_EQ(refused.error().message, "refusing to write " + (data_ / "pipes" / "p2" / "pipe.md").string() + ": " +
                                         (data_ / "pipes" / "p2").string() + " is not a real folder inside " +
                                         data_.string());
  EXPECT_EQ(names_in(outside_), std::vector<std::string>{"victim.txt"});

  // The same for every kind of write, and for folders created on the way.
  const fs::path below = data_ / "pipes" / "p2" / "logs" / "run.json";
  EXPECT_FALSE(create_file(below, "x", {.mode = 0644, .within = data_}));
  EXPECT_FALSE(create_new_file(data_ / "pipes" / "p2" / "new.txt", {.mode = 0644, .within = data_}));
  EXPECT_FALSE(open_for_append(data_ / "pipes" / "p2" / "victim.txt", {.mode = 0644, .within = data_}));
  EXPECT_FALSE(create_folders(below.parent_path(), data_));
  EXPECT_FALSE(FileReplacement::begin(data_ / "pipes" / "p2" / "a.bin", {.mode = 0644, .within = data_}));
  EXPECT_EQ(names_in(outside_), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(read(victim_), "the user's own file");

  // Outside `within` altogether, and the data folder itself reached through a link, which
  // stays allowed (a data folder moved to another disk).
  const auto outside = replace_file(victim_, "x", FileWrite{.mode = 0644, .within = data_});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, ErrorCode::kInvalidInput);
  fs::create_directory_symlink(data_, dir_.path() / "moved");
  EXPECT_TRUE(replace_file(dir_.path() / "moved" / "pipes" / "p1" / "pipe.md", "ok",
                           FileWrite{.mode = 0644, .within = dir_.path() / "moved"}));
  EXPECT_EQ(read(data_ / "pipes" / "p1" / "pipe.md"), "ok");
}

TEST_F(FileReplaceTest, NewFilesAndAppendsRefuseWhatWasPlanted) {
  const fs::path folder = data_ / "pipes" / "p1";
  fs::create_symlink(victim_, folder / "soft");
  fs::create_hard_link(victim_, folder / "hard");

  // A new file never takes a name that is there already, link or not.
  for (const char* name : {"soft", "hard"}) {
    const auto made = create_new_file(folder / name, {.mode = 0644, .within = data_});
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().code, ErrorCode::kAlreadyExists) << name;
    const auto created = create_file(folder / name, "x", {.mode = 0644, .within = data_});
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().code, ErrorCode::kAlreadyExists) << name;
  }
  // An append never goes through a link, nor into a file that has another name.
  const auto soft = open_for_append(folder / "soft", {.mode = 0600, .within = data_});
  ASSERT_FALSE(soft);
  EXPECT_EQ(soft.error().code, ErrorCode::kPermissionDenied);
  const auto hard = open_for_append(folder / "hard", {.mode = 0600, .within = data_});
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().code, ErrorCode::kPermissionDenied);
  EXPECT_EQ(read(victim_), "the user's own file");

  // A fresh file at a fixed name removes what stood there and writes a file of its own.
  auto fresh = create_fresh_file(folder / "hard", {.mode = 0600, .within = data_});
  ASSERT_TRUE(fresh) << fresh.error().message;
  ASSERT_EQ(::write(fresh->get(), "new", 3), 3);
  fresh->close();
  EXPECT_EQ(read(folder / "hard"), "new");
  EXPECT_EQ(read(victim_), "the user's own file");

  // Plain appends and new files work, with the mode asked for.
  auto log = open_for_append(folder / "run.log", {.mode = 0600, .within = data_});
  ASSERT_TRUE(log) << log.error().message;
  ASSERT_EQ(::write(log->get(), "a\n", 2), 2);
  log->close();
  struct stat st {};
  ASSERT_EQ(::stat((folder / "run.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(create_file(folder / "made.json", "{}", {.mode = 0600, .within = data_}));
  EXPECT_EQ(read(folder / "made.json"), "{}");
}

TEST_F(FileReplaceTest, AnUnfinishedReplacementLeavesTheOldFileAndNoTemporary) {
  const fs::path target = data_ / "index.bin";
  std::ofstream(target) << "old";
  {
    auto replacement = FileReplacement::begin(target, {.mode = 0644, .within = data_});
    ASSERT_TRUE(replacement) << replacement.error().message;
    ASSERT_TRUE(replacement->write("half of the new"));
    EXPECT_TRUE(fs::exists(replacement->temporary_path()));
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names_in(data_), (std::vector<std::string>{"index.bin", "pipes"}));

  // A download's named temporary: a link planted there is replaced, not followed.
  fs::create_symlink(victim_, data_ / "model.bin.part");
  auto download = FileReplacement::begin_named(data_ / "model.bin", ".part", {.mode = 0644, .within = data_});
  ASSERT_TRUE(download) << download.error().message;
  ASSERT_TRUE(download->write("weights"));
  ASSERT_TRUE(download->commit());
  EXPECT_EQ(read(data_ / "model.bin"), "weights");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "model.bin.part")));
  EXPECT_EQ(read(victim_), "the user's own file");

  // A copy keeps no link either.
  fs::create_symlink(victim_, data_ / "copy.txt");
  ASSERT_TRUE(copy_file_replacing(target, data_ / "copy.txt", {.mode = 0644, .within = data_}));
  EXPECT_EQ(read(data_ / "copy.txt"), "old");
  EXPECT_EQ(read(victim_), "the user's own file");
}

// A child that writes by name (an encoder) gets the folder this process entered, not a name
// looked up again: a folder swapped for a link after begin() leaves the outside alone, and the
// file lands where the check was made. A private work folder is refused through a link too.
TEST_F(FileReplaceTest, AChildWritesThroughTheEnteredFolderAndWorkFoldersRefuseLinks) {
  const fs::path folder = data_ / "exports";
  fs::create_directories(folder);
  auto replacement = FileReplacement::begin(folder / "clip.mp4", {.mode = 0600, .within = data_});
  ASSERT_TRUE(replacement) << replacement.error().message;
  fs::rename(folder, data_ / "exports-moved");
  fs::create_directory_symlink(outside_, folder);
  ProcessOptions child;
  child.program = "/bin/sh";
  child.args = {"-c", "printf encoded > \"$0\"", replacement->child_path().string()};
  const auto ran = run_process(child, std::chrono::seconds(20));
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().message);
  ASSERT_TRUE(replacement->commit());
  EXPECT_EQ(read(data_ / "exports-moved" / "clip.mp4"), "encoded");
  EXPECT_EQ(names_in(outside_), std::vector<std::string>{"victim.txt"});

  const auto work = create_unique_folder(data_ / "tmp", "export-", data_);
  ASSERT_TRUE(work) << work.error().message;
  EXPECT_TRUE(work->filename().string().starts_with("export-"));
  EXPECT_EQ(fs::status(*work).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(*create_unique_folder(data_ / "tmp", "export-", data_), *work);
  const auto through_link = create_unique_folder(folder, "export-", data_);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().code, ErrorCode::kPermissionDenied);
  EXPECT_EQ(through_link.error().message, "refusing to create " + folder.string() + ": " + folder.string() +
                                              " is not a real folder inside " + data_.string());
  EXPECT_EQ(names_in(outside_), std::vector<std::string>{"victim.txt"});
}

}  // namespace
}  // namespace glimmerbox::base
