#pragma once
// DatabaseManager: the one facade over the local database. Created once when the engine starts
// and shared by std::shared_ptr; every holder uses the same pools, permits and write queue.
//
// - Queries take a connection from `read_pool` (at most 27).
// - Captured writes go through `write_queue`, which batches them on `write_pool` (at most 3).
// - Other multi-statement writes open an immediate transaction (begin_immediate_with_retry) on
//   `write_pool` with `write_semaphore`, the one permit that keeps the program's write
//   transactions one at a time.
// - The frame search and the time-series loading hold one of the two `heavy_read_semaphore`
//   permits while their statements run.
// - Callers' own SQL goes to `raw_sql`.
// - What a committed delete removed is published on `deletions`.
// All members are thread-safe.

#include <chrono>
#include <memory>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/db/write_queue.h"

namespace glimmerbox::db {

class DeletionFeed;
class RawSqlReader;

class DatabaseManager {
 public:
  // Opens (creating it when missing) and migrates the database at `path` (a file path or
  // ":memory:"): extensions, pools, the write queue, the start-up checkpoint, the migrations
  // with their one checksum repair, the frames column repair and the word-segmentation
  // dictionary. Must run on the runtime, which the write queue's task joins.
  [[nodiscard]] static base::Task<base::Result<std::shared_ptr<DatabaseManager>>> create(std::string path);

  // Closes the database for good, so that db.sqlite alone holds every committed write and no
  // connection of this program touches it afterwards (the vault encrypts it next). Queries,
  // writes and raw SQL fail with pool_closed() from now on; the close then waits, up to
  // `limit`, until every connection has been given back and closed, and folds the write-ahead
  // log into db.sqlite with a TRUNCATE checkpoint on one last connection, which it closes.
  // Errors (the database stays usable by nobody, so the caller starts it afresh):
  //   kBusy "database still in use: N connections not given back within M ms"
  //   kBusy "checkpoint could not complete: another connection is still reading the database"
  //   kBusy "checkpoint could not complete: N of M pages written"
  //   kBusy "the write-ahead log still holds N bytes after the checkpoint" (another program wrote)
  //   and SQLite's, from opening the last connection or the checkpoint.
  // Must run on the runtime.
  [[nodiscard]] base::Task<base::Result<void>> close(std::chrono::milliseconds limit);

  std::shared_ptr<Pool> read_pool;
  std::shared_ptr<Pool> write_pool;
  std::shared_ptr<base::Semaphore> write_semaphore;       // 1 permit
  std::shared_ptr<base::Semaphore> heavy_read_semaphore;  // 2 permits
  WriteQueue write_queue;
  // Callers' own SQL runs here, on read-only connections of its own (raw_sql.h): never on the
  // pools above, whose connections can write.
  std::shared_ptr<RawSqlReader> raw_sql;
  // What every committed delete of the pools above removed, for those who keep copies of stored
  // data (deletion_feed.h); set by create(). Listeners taken from it see every delete.
  std::shared_ptr<DeletionFeed> deletions;

  DatabaseManager(std::shared_ptr<Pool> read, std::shared_ptr<Pool> write, std::shared_ptr<base::Semaphore> write_permit,
                  std::shared_ptr<base::Semaphore> heavy_reads, WriteQueue queue)
      : read_pool(std::move(read)),
        write_pool(std::move(write)),
        write_semaphore(std::move(write_permit)),
        heavy_read_semaphore(std::move(heavy_reads)),
        write_queue(std::move(queue)) {}
};

}  // namespace glimmerbox::db
