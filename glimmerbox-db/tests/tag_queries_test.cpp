#include "glimmerbox/db/tag_queries.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "glimmerbox/test/migrated_db.h"

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"

namespace glimmerbox::db {
namespace {

using base::Result;

class TagQueriesTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    exec(
        "INSERT INTO frames (id, timestamp) VALUES (1, '2024-01-01T00:00:00+00:00');"
        "INSERT INTO audio_chunks (id, file_path) VALUES (5, '/data/a.mp4')");
  }

  // Every row of a one-column text query, joined by ','.
  std::string column(const std::string& sql) {
    auto r = runtime_.block_on(db_->read_pool->run([sql](Connection& c) -> Result<std::string> {
      auto s = c.query("SELECT coalesce(group_concat(v, ','), '') FROM (" + sql + ")");
      if (!s) return base::fail(s.error());
      return s->fetch_one([](const Row& row) { return row.get<std::string>(0); });
    }));
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
    return r ? *r : "<error>";
  }
  Result<void> tag(std::int64_t id, TagContentType type, std::vector<std::string> names) {
    return runtime_.block_on(add_tags(*db_, id, type, std::move(names)));
  }
};

TEST_F(TagQueriesTest, NamesAreCreatedOnceAndLinkedOnceExactlyAsGiven) {
  ASSERT_TRUE(tag(1, TagContentType::kVision, {"work", "work", "Work", " work"}).has_value());
  // Repeating a call reuses the tags and keeps the links.
  ASSERT_TRUE(tag(1, TagContentType::kVision, {"work"}).has_value());
  EXPECT_EQ(column("SELECT name AS v FROM tags ORDER BY id"), "work,Work, work");
  EXPECT_EQ(column("SELECT t.name AS v FROM vision_tags vt JOIN tags t ON t.id = vt.tag_id WHERE vt.vision_id = 1 "
                   "ORDER BY t.id"),
            "work,Work, work");
  EXPECT_EQ(column("SELECT count(*) AS v FROM vision_tags"), "3");
}

TEST_F(TagQueriesTest, AudioTagsLinkTheChunkAndShareTagNamesWithFrames) {
  ASSERT_TRUE(tag(1, TagContentType::kVision, {"meeting"}).has_value());
  ASSERT_TRUE(tag(5, TagContentType::kAudio, {"meeting", "call"}).has_value());
  EXPECT_EQ(column("SELECT name AS v FROM tags ORDER BY id"), "meeting,call");
  EXPECT_EQ(column("SELECT audio_chunk_id || ':' || t.name AS v FROM audio_tags a JOIN tags t ON t.id = a.tag_id "
                   "ORDER BY t.id"),
            "5:meeting,5:call");
  EXPECT_EQ(column("SELECT count(*) AS v FROM vision_tags"), "1");
}

TEST_F(TagQueriesTest, EmptyListSucceedsAndWritesNothing) {
  ASSERT_TRUE(tag(1, TagContentType::kVision, {}).has_value());
  EXPECT_EQ(column("SELECT count(*) AS v FROM tags"), "0");
}

TEST_F(TagQueriesTest, MissingItemFailsWithForeignKeyErrorAndLeavesNoNewTag) {
  ASSERT_TRUE(tag(1, TagContentType::kVision, {"kept"}).has_value());
  exec("INSERT INTO frames (id, timestamp) VALUES (2, '2024-01-01T00:00:01+00:00'); DELETE FROM frames WHERE id = 2");
  struct Case {
    std::int64_t id;
    TagContentType type;
  };
  for (const Case& c : {Case{2, TagContentType::kVision}, Case{77, TagContentType::kAudio}}) {
    auto r = tag(c.id, c.type, {"kept", "new-one"});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("FOREIGN KEY constraint failed"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(column("SELECT name AS v FROM tags ORDER BY id"), "kept");
  // The failed calls left the write permit and the pool usable.
  ASSERT_TRUE(tag(1, TagContentType::kVision, {"after"}).has_value());
  EXPECT_EQ(column("SELECT name AS v FROM tags ORDER BY id"), "kept,after");
}

TEST_F(TagQueriesTest, NamesAreBoundNotSpliced) {
  const std::string hostile = "x'); DROP TABLE tags; --";
  ASSERT_TRUE(tag(1, TagContentType::kVision, {hostile}).has_value());
  EXPECT_EQ(column("SELECT name AS v FROM tags"), hostile);
}

}  // namespace
}  // namespace glimmerbox::db
