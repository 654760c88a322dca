#include "glimmerbox/app/media_file_command.h"

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_shell.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/database_hold.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MediaMimeType, ExtensionFirstThenDeviceName) {
  struct Case {
    const char* path;
    const char* mime;
  };
  for (const Case& c : {Case{"/d/clip.MP4", "video/mp4"}, Case{"/d/input_2026.mp4", "video/mp4"},
                        Case{"/d/input_2026.m4a", "audio/mpeg"}, Case{"/d/Output-device", "audio/mpeg"},
                        Case{"/d/screen", "video/mp4"}, Case{"/input/a.webm", "video/webm"}, Case{"/d/a.ogg", "video/ogg"},
                        Case{"/d/a.mp3", "audio/mpeg"}, Case{"/d/a.WAV", "audio/wav"}}) {
    EXPECT_EQ(media_mime_type(c.path), c.mime) << c.path;
  }
}

class MediaFileCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_media_file_command(dispatcher_, [this]() -> base::Result<fs::path> { return data_.path(); });
    dispatcher_.install();
    ASSERT_TRUE(shell_.create_window({.label = "home", .url = "app://localhost/home"}));
  }

  CommandAnswer get(const fs::path& path) {
    return shell_.invoke("home", "get_media_file", nlohmann::json{{"filePath", path.string()}}.dump());
  }

  test::TempDir data_{"gb-media"};
  test::TempDir elsewhere_{"gb-media-out"};
  fakes::FakeShell shell_;
  base::Runtime runtime_;
  CommandDispatcher dispatcher_{shell_, runtime_};
};

TEST_F(MediaFileCommandTest, AnswersTheBytesInBase64WithTheType) {
  std::ofstream(data_.path() / "output_1.m4a", std::ios::binary) << std::string("\x00\xff\x10hi", 5);
  const CommandAnswer answer = get(data_.path() / "output_1.m4a");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"data":"AP8QaGk=","mimeType":"audio/mpeg"})");
}

TEST_F(MediaFileCommandTest, RefusesPathsOutsideTheDataFolderWithoutReading) {
  std::ofstream(elsewhere_.path() / "secret.mp4") << "x";
  fs::create_symlink(elsewhere_.path() / "secret.mp4", data_.path() / "link.mp4");
  for (const fs::path& p : {elsewhere_.path() / "secret.mp4", data_.path() / ".." / elsewhere_.path().filename() / "secret.mp4",
                            data_.path() / "link.mp4"}) {
    const auto started = std::chrono::steady_clock::now();
    const CommandAnswer answer = get(p);
    ASSERT_FALSE(answer) << p;
    EXPECT_NE(answer.error().find("outside the data directory"), std::string::npos) << answer.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << "refused without retrying: " << p;
  }
  EXPECT_EQ(get("cloud://blob/7"), CommandAnswer(std::unexpected("media file cloud://blob/7 is not stored on this device")));
}

TEST_F(MediaFileCommandTest, RetriesWhileTheFileIsEmptyAndGivesUpWithTheLastError) {
  const fs::path growing = data_.path() / "chunk.mp4";
  std::ofstream(growing).close();
  std::thread writer([&] {
    std::this_thread::sleep_for(250ms);
    std::ofstream(growing, std::ios::binary) << "abc";
  });
  const CommandAnswer filled = get(growing);
  writer.join();
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(*filled, R"({"data":"YWJj","mimeType":"video/mp4"})");

  const fs::path empty = data_.path() / "still_empty.mp4";
  std::ofstream(empty).close();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get(empty), CommandAnswer(std::unexpected("File is empty (may still be writing)")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
  EXPECT_EQ(get(data_.path() / "missing.mp4"),
            CommandAnswer(std::unexpected("File does not exist: " + (data_.path() / "missing.mp4").string())));
}

TEST_F(MediaFileCommandTest, AFolderIsAReadFailureNotAnEmptyFile) {
  // A folder opens like a file but cannot be read: after the retries the answer is the read
  // error with the system's reason, never "empty".
  fs::create_directories(data_.path() / "chunk_dir.mp4");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get(data_.path() / "chunk_dir.mp4"), CommandAnswer(std::unexpected("Failed to read file: Is a directory")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
}

TEST_F(MediaFileCommandTest, TheDatabaseTheEngineHoldsOpenHereIsNotReadBesideIt) {
  // The engine of the application holds db.sqlite open in this process; a read of it (or of
  // its log) by a page would close a second descriptor of it and so drop SQLite's locks.
  const fs::path db = data_.path() / "db.sqlite";
  sqlite3* open = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &open), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(open, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  for (const char* name : {"db.sqlite", "db.sqlite-wal"}) {
    EXPECT_EQ(get(data_.path() / name),
              CommandAnswer(std::unexpected(std::string("Failed to read file: ") + name +
                                            " is open in this process's database: it is read through SQLite only")));
  }
  EXPECT_TRUE(test::database_hold(::getpid(), db).intact()) << test::database_hold(::getpid(), db).describe();
  sqlite3_close(open);
}

}  // namespace
}  // namespace glimmerbox::app
