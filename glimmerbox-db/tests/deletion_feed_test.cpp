// Every delete the database commits is published on its deletion feed, whoever makes it and
// however: an operation of the library, a plain statement, a trigger's or a cascade's rows; once
// per transaction, when it commits, and before the caller goes on. Nothing is published for a
// transaction rolled back, and the full-text indexes' own tables never show.

#include "glimmerbox/db/deletion_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/endpoint_queries.h"
#include "glimmerbox/db/immediate_tx.h"
#include "glimmerbox/db/meeting_rows.h"
#include "glimmerbox/test/migrated_db.h"
#include "published_deletes.h"

namespace glimmerbox::db {
namespace {

using Strings = std::vector<std::string>;

class DeletionFeedTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    test::MigratedDatabaseTest::SetUp();
    exec("INSERT INTO frames (id, timestamp, full_text) VALUES (1, '2025-01-01T10:00:00Z', 'one'), "
         "(2, '2025-01-01T10:01:00Z', 'two')");
    exec("INSERT INTO ocr_text (frame_id, text) VALUES (1, 'one'), (2, 'two')");
    exec("INSERT INTO memories (id, content) VALUES (1, 'remember'), (2, 'also')");
    exec("INSERT INTO tags (id, name) VALUES (1, 'work')");
    exec("INSERT INTO vision_tags (vision_id, tag_id) VALUES (2, 1)");
    published_.emplace(*db_);
  }

  std::optional<test_support::PublishedDeletes> published_;
};

TEST_F(DeletionFeedTest, WhateverDeletesIsPublishedOnceWhenItCommits) {
  struct Case {
    const char* what;
    std::function<void()> remove;
    Strings tables;
    std::vector<std::int64_t> frames;
  };
  const Case cases[] = {
      {"an operation of the library", [&] { ASSERT_TRUE(runtime_.block_on(delete_memory(*db_, 1))); }, {"memories"}, {}},
      {"the tags of a frame",
       [&] { ASSERT_TRUE(runtime_.block_on(remove_tags(*db_, 2, TagContentType::kVision, {"work"}))); },
       {"vision_tags"},
       {}},
      // The frame's own delete, its full-text index row (a trigger) and its OCR text: the
      // index's tables are passed over, the frame known by its id.
      {"a statement that commits by itself",
       [&] { exec("DELETE FROM ocr_text WHERE frame_id = 1; DELETE FROM frames WHERE id = 1"); },
       {"frames", "ocr_text"},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.remove();
    std::vector<DeletedRecords> feed = published_->take();
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].tables, c.tables);
    std::vector<std::int64_t> frames;
    for (const DeletedFrame& f : feed[0].frames) frames.push_back(f.id);
    EXPECT_EQ(frames, c.frames);
  }
  // Deleting nothing publishes nothing.
  ASSERT_TRUE(runtime_.block_on(delete_memory(*db_, 99)));
  EXPECT_TRUE(published_->take().empty());
}

TEST_F(DeletionFeedTest, ATransactionPublishesAtItsCommitAndNothingWhenRolledBack) {
  const auto delete_in_transaction = [&](bool commit) {
    auto tx = runtime_.block_on(begin_immediate_with_retry(db_->write_semaphore, db_->write_pool));
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(runtime_.block_on(tx->run([](Connection& c) { return c.execute("DELETE FROM memories WHERE id = 2"); })));
    EXPECT_TRUE(published_->take().empty()) << "nothing is published before the transaction ends";
    ASSERT_TRUE(runtime_.block_on(commit ? tx->commit() : tx->rollback()));
  };
  delete_in_transaction(false);
  EXPECT_TRUE(published_->take().empty()) << "a rolled back delete removed nothing";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories WHERE id = 2"), "1");
  delete_in_transaction(true);
  std::vector<DeletedRecords> feed = published_->take();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].tables, Strings{"memories"});
}

TEST_F(DeletionFeedTest, TheDeleteReturnsOnlyOnceEveryListenerTookItAndAThrowingOneStopsNoOther) {
  std::atomic<bool> slow_done = false;
  auto throwing = db_->deletions->listen([](DeletedRecords) -> base::Task<void> {
    throw std::runtime_error("listener broke");
    co_return;
  });
  auto slow = db_->deletions->listen([&slow_done](DeletedRecords) -> base::Task<void> {
    co_await base::sleep_for(std::chrono::milliseconds(100));
    slow_done = true;
  });
  ASSERT_TRUE(runtime_.block_on(delete_memory(*db_, 2)));
  EXPECT_TRUE(slow_done) << "the delete returned before a listener had taken it";
  EXPECT_EQ(published_->take().size(), 1u);

  // A dropped subscription hears nothing more.
  slow = {};
  slow_done = false;
  exec("DELETE FROM memories");
  EXPECT_FALSE(slow_done);
  EXPECT_EQ(published_->take().size(), 1u);
}

}  // namespace
}  // namespace glimmerbox::db
