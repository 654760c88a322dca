#pragma once
// Deleted means gone everywhere it was kept: every delete the database commits reaches everyone
// who keeps copies of stored data (the engine's caches) through this one road, which no
// operation, route or task can bypass:
//
//   - every connection of this library notes each row a statement deletes, through SQLite's
//     update hook, whatever the statement (an operation of this library, a trigger, a cascade,
//     a delete someone adds later). Rows of full-text indexes' own tables ("<name>_fts_...")
//     and SQLite's ("sqlite_...") are passed over: they follow the rows they index;
//   - an operation that reads what it is about to delete (a frame's time, a transcription's
//     chunk and start, a video chunk's file) adds that to the connection's notes
//     (Connection::note_deleted), inside its transaction;
//   - when a job on a pooled connection leaves it outside a transaction (its COMMIT, or a
//     statement that committed by itself) with something noted, the notes are published on the
//     pool's feed, and the job's caller resumes only once every listener has taken them. So the
//     answer of a delete is never sent while a cache still holds what it removed. A rollback
//     drops the notes; a savepoint rolled back keeps them (forgetting too much only costs a
//     cache a reload).
//
// Listeners run on the runtime after the commit, with the committing connection and (for an
// immediate transaction) the write permit still held: they must not write the database.
//
// Thread-safe: listen, drop a subscription and publish from any thread or task.

#include <functional>
#include <memory>

#include "glimmerbox/base/task.h"
#include "glimmerbox/db/deletion.h"

namespace glimmerbox::db {

class DeletionFeed {
 public:
  using Listener = std::function<base::Task<void>(DeletedRecords)>;

  // Listening lasts as long as the subscription (move-only; dropping it stops the listener,
  // which may still be running one last call).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class DeletionFeed;
    struct Entry;
    std::shared_ptr<Entry> entry_;
  };

  DeletionFeed();
  ~DeletionFeed();
  DeletionFeed(const DeletionFeed&) = delete;
  DeletionFeed& operator=(const DeletionFeed&) = delete;

  [[nodiscard]] Subscription listen(Listener listener);
  // Hands `records` to every listener, one after the other, and returns when all have taken
  // them. A listener that throws is logged; the others still run.
  [[nodiscard]] base::Task<void> publish(DeletedRecords records) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace glimmerbox::db
