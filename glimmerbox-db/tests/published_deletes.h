#pragma once
// What the database's deletion feed publishes while the recorder lives, for the tests of the
// operations that delete.

#include <mutex>
#include <vector>

#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/deletion_feed.h"

namespace glimmerbox::db::test_support {

class PublishedDeletes {
 public:
  explicit PublishedDeletes(DatabaseManager& db)
      : subscription_(db.deletions->listen([this](DeletedRecords records) { return keep(std::move(records)); })) {}

  // Everything published so far, in order, and forgets it.
  std::vector<DeletedRecords> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(published_, {});
  }

 private:
  base::Task<void> keep(DeletedRecords records) {
    std::lock_guard lock(mutex_);
    published_.push_back(std::move(records));
    co_return;
  }

  std::mutex mutex_;
  std::vector<DeletedRecords> published_;
  DeletionFeed::Subscription subscription_;
};

}  // namespace glimmerbox::db::test_support
