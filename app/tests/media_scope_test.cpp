// Which bytes and which files the media scheme serves.

#include <gtest/gtest.h>

#include <fstream>

#include "glimmerbox/app/media_scope.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

TEST(MediaScope, ByteRanges) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // nullopt: no header
    bool satisfiable;
  };
  const Case cases[] = {
      {"", std::nullopt, true},
      {"bytes=0-9", std::pair{0, 9}, true},
      {"bytes=2-", std::pair{2, 99}, true},
      {"bytes=-10", std::pair{90, 99}, true},
      {"bytes=-1000", std::pair{0, 99}, true},
      {"bytes=50-5000", std::pair{50, 99}, true},
      {"bytes=100-", std::nullopt, false},
      {"bytes=9-2", std::nullopt, false},
      {"bytes=0-1,5-6", std::nullopt, false},
      {"bytes=-0", std::nullopt, false},
      {"items=0-1", std::nullopt, false},
      {"bytes=a-b", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_byte_range(c.header, 100);
    ASSERT_EQ(parsed.has_value(), c.satisfiable) << c.header;
    if (!parsed) continue;
    ASSERT_EQ(parsed->has_value(), c.range.has_value()) << c.header;
    if (*parsed) {
      EXPECT_EQ(std::make_pair((*parsed)->first, (*parsed)->last), *c.range) << c.header;
    }
  }
}

TEST(MediaScope, OnlyFilesInsideTheRootsOnceLinksAreResolved) {
  test::TempDir dir("gb-media");
  const auto root = dir.path() / "data";
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "sub" / "clip.mp4") << "x";
  std::ofstream(dir.path() / "secret.txt") << "x";
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "link.mp4");
  const std::vector<std::filesystem::path> roots = {root};
  EXPECT_TRUE(media_file_in_scope((root / "sub" / "clip.mp4").string(), roots));
  for (const auto& outside : {dir.path() / "secret.txt", root / "link.mp4", root / "sub" / ".." / ".." / "secret.txt",
                              root / "sub", root / "missing.mp4"}) {
    const auto refused = media_file_in_scope(outside.string(), roots);
    ASSERT_FALSE(refused) << outside;
    EXPECT_EQ(refused.error().code, base::ErrorCode::kPermissionDenied);
  }
  EXPECT_FALSE(media_file_in_scope((root / "sub" / "clip.mp4").string(), {}));
}

// The database lies in the data folder beside the media, and the engine of this process holds
// it open: a page that names it, or a link to it, is refused and nothing opens it.
TEST(MediaScope, TheDatabaseFilesAreNoMediaAndTheRestOpensWithItsSize) {
  test::TempDir dir("gb-media-db");
  const auto root = dir.path();
  std::filesystem::create_directories(root / "data");
  for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"}) std::ofstream(root / name) << "sqlite";
  std::ofstream(root / "data" / "clip.mp4") << "clip";
  std::filesystem::create_symlink(root / "db.sqlite-wal", root / "data" / "log.mp4");
  const std::vector<std::filesystem::path> roots = {root};
  for (const auto& database :
       {root / "db.sqlite", root / "db.sqlite-wal", root / "db.sqlite-shm", root / "data" / "log.mp4"}) {
    const auto refused = open_media_in_scope(database.string(), roots);
    ASSERT_FALSE(refused) << database;
    EXPECT_EQ(refused.error().code, base::ErrorCode::kPermissionDenied);
    EXPECT_EQ(refused.error().message, "media is a file of the database: " + database.string());
  }
  auto opened = open_media_in_scope((root / "data" / "clip.mp4").string(), roots);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->fd.valid());
  EXPECT_EQ(opened->size, 4u);
  EXPECT_EQ(opened->file, std::filesystem::canonical(root / "data" / "clip.mp4"));
}

}  // namespace
}  // namespace glimmerbox::app

TEST(MediaScope, ContentTypeOfRecordingsAndSnapshots) {
  struct Case {
    std::string path;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{{"/d/data/monitor_1_17.mp4", "video/mp4"},
                                         {"/d/data/snapshots/17_m.JPG", "image/jpeg"},
                                         {"/d/data/a.png", "image/png"},
                                         {"/d/data/input_17.mp4", "video/mp4"},
                                         {"/d/data/output_17", "audio/mpeg"}}) {
    EXPECT_EQ(glimmerbox::app::media_content_type(c.path), c.type) << c.path;
  }
}
