#include "glimmerbox/db/database_manager.h"

#include "glimmerbox/db/deletion_feed.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/extensions.h"
#include "glimmerbox/db/jieba_dictionary.h"
#include "glimmerbox/db/migrator.h"
#include "glimmerbox/db/raw_sql.h"
#include "tokenizer/jieba_segmenter.h"

namespace glimmerbox::db {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::Result;
using base::Task;

namespace {

constexpr std::string_view kMemoryPath = ":memory:";

// Columns that older databases may lack although the migrations add them; added at every start.
struct RepairColumn {
  std::string_view name;
  std::string_view type;
};
constexpr std::array<RepairColumn, 3> kRepairColumns{{
    {"accessibility_tree_json", "TEXT DEFAULT NULL"},
    {"content_hash", "INTEGER DEFAULT NULL"},
    {"simhash", "INTEGER DEFAULT NULL"},
}};

// What "PRAGMA wal_checkpoint(TRUNCATE)" answers: whether a reader or writer kept it from
// finishing (busy 1), the pages in the log and the pages of it written into the database.
struct Checkpoint {
  int busy = 0;
  int log_pages = 0;
  int checkpointed = 0;
};

Result<Checkpoint> checkpoint_truncate(Connection& c) {
  auto statement = c.prepare_uncached("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!statement) return base::fail(statement.error());
  return statement->fetch_one([](const Row& r) -> Result<Checkpoint> {
    auto busy = r.get<int>(0);
    auto log_pages = r.get<int>(1);
    auto checkpointed = r.get<int>(2);
    if (!busy) return base::fail(busy.error());
    if (!log_pages) return base::fail(log_pages.error());
    if (!checkpointed) return base::fail(checkpointed.error());
    return Checkpoint{*busy, *log_pages, *checkpointed};
  });
}

Task<void> startup_checkpoint(Pool& pool) {
  auto log = base::logger("glimmerbox_db::db");
  auto row = co_await pool.run([](Connection& c) { return checkpoint_truncate(c); });
  if (!row) {
    log->warn("startup wal checkpoint failed (continuing): {}", row.error().message);
    co_return;
  }
  if (row->busy == 1 || row->log_pages > 0) {
    log->info("startup wal checkpoint: busy={}, pages={}, checkpointed={}", row->busy, row->log_pages,
              row->checkpointed);
  }
}

// The last step of a close: with no other connection of this program open, one more folds the
// write-ahead log into the database file and empties it, then closes, which removes the log.
// A log left with content after that means another program wrote meanwhile: db.sqlite alone
// would then not be the whole database.
Result<void> fold_write_ahead_log(ConnectOptions options, std::chrono::milliseconds reader_wait) {
  // The checkpoint waits this long for a reader of another program to finish.
  options.busy_timeout = reader_wait;
  auto connection = Connection::open(options);
  if (!connection) return base::fail(connection.error());
  Result<Checkpoint> done = checkpoint_truncate(*connection);
  connection->close();
  if (!done) return base::fail(done.error());
  if (done->busy != 0) {
    return base::fail(ErrorCode::kBusy, "checkpoint could not complete: another connection is still reading the database");
  }
  if (done->log_pages != done->checkpointed) {
    return base::fail(ErrorCode::kBusy, "checkpoint could not complete: " + std::to_string(done->checkpointed) + " of " +
                                            std::to_string(done->log_pages) + " pages written");
  }
  std::error_code ec;
  const std::uintmax_t left = fs::file_size(options.path + "-wal", ec);
  if (!ec && left > 0) {
    return base::fail(ErrorCode::kBusy,
                      "the write-ahead log still holds " + std::to_string(left) + " bytes after the checkpoint");
  }
  return {};
}

Task<Result<void>> migrate(Pool& pool) {
  auto log = base::logger("glimmerbox_db::db");
  auto first = co_await pool.run([](Connection& c) { return run_migrations(c.handle()); });
  if (first || !is_checksum_mismatch(first.error())) co_return first;
  log->warn("Migration checksum mismatch detected: {}. Updating checksums and retrying...", first.error().message);
  auto repaired = co_await pool.run([](Connection& c) { return repair_checksums(c.handle()); });
  if (!repaired) co_return repaired;
  log->info("Migration checksums updated successfully");
  co_return co_await pool.run([](Connection& c) { return run_migrations(c.handle()); });
}

Task<Result<void>> repair_frame_columns(Pool& pool) {
  auto log = base::logger("glimmerbox_db::db");
  for (const RepairColumn& column : kRepairColumns) {
    auto count = co_await pool.run([&column](Connection& c) -> Result<std::int64_t> {
      auto statement = c.query("SELECT COUNT(*) FROM pragma_table_info('frames') WHERE name = ?1", column.name);
      if (!statement) return base::fail(statement.error());
      return statement->fetch_one([](const Row& r) { return r.get<std::int64_t>(0); });
    });
    if (!count) co_return base::fail(count.error());
    if (*count != 0) continue;
    log->info("Adding missing column frames.{}", column.name);
    // Both parts are constants of this file, never outside text.
    const std::string sql = "ALTER TABLE frames ADD COLUMN " + std::string(column.name) + " " + std::string(column.type);
    auto added = co_await pool.run([&sql](Connection& c) { return c.execute(sql); });
    if (!added) co_return added;
  }
  co_return Result<void>{};
}

Task<void> check_frames_fts(Pool& pool) {
  auto count = co_await pool.run([](Connection& c) -> Result<std::int64_t> {
    auto statement = c.query("SELECT COUNT(*) FROM pragma_table_info('frames_fts') WHERE name = 'full_text'");
    if (!statement) return base::fail(statement.error());
    return statement->fetch_one([](const Row& r) { return r.get<std::int64_t>(0); });
  });
  if (!count || *count == 0) {
    base::logger("glimmerbox_db::db")
        ->warn("frames_fts is missing full_text column — consolidation migration may not have run");
  }
}

// Never fails the start: without the dictionary only jieba_query is unavailable. The files are
// put in place now; the segmenter reads them on the first jieba_query, since only callers' own
// SQL uses it and reading them would add more than a second and tens of megabytes to every start.
Task<void> load_jieba_dictionary(const std::string& path) {
  auto log = base::logger("glimmerbox_db::db");
  std::error_code ec;
  fs::path base_folder;
  if (path != kMemoryPath && fs::exists(path, ec)) {
    base_folder = fs::path(path).parent_path();
    if (base_folder.empty()) base_folder = ".";
  } else {
    base_folder = fs::temp_directory_path(ec);
  }
  const fs::path folder = base_folder / "jieba_dict";
  auto written = co_await base::spawn_blocking([&folder] { return extract_jieba_dictionary(folder); });
  if (!written) {
    log->warn("Failed to initialize jieba dictionary (simple_query still works, jieba_query won't): {}",
              written.error().message);
    co_return;
  }
  if (*written) log->debug("Extracted jieba dictionary files to {}", folder.string());
  // The files are read only by the first jieba_query; one that is missing or unreadable is
  // reported now, not then.
  auto readable = co_await base::spawn_blocking([&folder] { return check_jieba_dictionary(folder); });
  if (!readable) {
    log->warn("Failed to initialize jieba dictionary (simple_query still works, jieba_query won't): {}",
              readable.error().message);
    co_return;
  }
  const std::string folder_text = folder.string();
  tokenizer::JiebaSegmenter::load_on_first_use(folder_text);
  log->info("Initialized jieba dictionary from {}", folder_text);
}

}  // namespace

Task<Result<void>> DatabaseManager::close(std::chrono::milliseconds limit) {
  const base::Deadline deadline = base::deadline_after(limit);
  std::vector<std::shared_ptr<Pool>> pools = {read_pool, write_pool};
  if (raw_sql) pools.push_back(raw_sql->pool());
  for (const auto& pool : pools) pool->close();
  // Connections still lent (a query running, a write batch committing) are closed as they come
  // back; until then one of them could still checkpoint into the file or write to the log.
  for (const auto& pool : pools) (void)co_await pool->wait_closed(deadline);
  std::size_t open = 0;
  for (const auto& pool : pools) open += pool->open_connections();
  if (open > 0) {
    co_return base::fail(ErrorCode::kBusy, "database still in use: " + std::to_string(open) +
                                               (open == 1 ? " connection" : " connections") + " not given back within " +
                                               std::to_string(limit.count()) + " ms");
  }
  const ConnectOptions& options = read_pool->connect_options();
  if (!options.memory_name.empty() || options.path == kMemoryPath) co_return Result<void>{};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
  const std::chrono::milliseconds reader_wait = std::max(left, std::chrono::milliseconds(100));
  auto folded = co_await base::spawn_blocking([&options, reader_wait] { return fold_write_ahead_log(options, reader_wait); });
  if (!folded) co_return base::fail(std::move(folded.error()));
  base::logger("glimmerbox_db::db")->info("database closed: {}", options.path);
  co_return Result<void>{};
}

Task<Result<std::shared_ptr<DatabaseManager>>> DatabaseManager::create(std::string path) {
  auto log = base::logger("glimmerbox_db::db");
  log->debug("Initializing DatabaseManager with database path: {}", path);

  auto extensions = register_auto_extensions();
  if (!extensions) co_return base::fail(extensions.error());

  auto options = database_connect_options(path);
  if (!options) co_return base::fail(options.error());

  std::error_code ec;
  if (path != kMemoryPath && !fs::exists(path, ec)) {
    ConnectOptions create_options = *options;
    create_options.create_if_missing = true;
    auto created = co_await base::spawn_blocking([&create_options] { return Connection::open(create_options); });
    if (!created) co_return base::fail(created.error());
    co_await base::spawn_blocking([&created] { created->close(); });
  }

  // Both pools publish what their connections delete: writes commit on the write pool, and
  // statements on the read pool commit by themselves.
  auto deletions = std::make_shared<DeletionFeed>();
  PoolOptions read_options = read_pool_options();
  read_options.deletions = deletions;
  PoolOptions write_options = write_pool_options();
  write_options.deletions = deletions;
  auto read_pool = co_await Pool::connect(*options, read_options);
  if (!read_pool) co_return base::fail(read_pool.error());
  auto write_pool = co_await Pool::connect(*options, write_options);
  if (!write_pool) co_return base::fail(write_pool.error());

  auto write_semaphore = std::make_shared<base::Semaphore>(1);
  auto queue = WriteQueue::create(*write_pool, write_semaphore);
  if (!queue) co_return base::fail(queue.error());
  auto heavy_read_semaphore = std::make_shared<base::Semaphore>(2);
  auto manager = std::make_shared<DatabaseManager>(*read_pool, *write_pool, std::move(write_semaphore),
                                                   std::move(heavy_read_semaphore), std::move(*queue));
  manager->deletions = std::move(deletions);

  co_await startup_checkpoint(*manager->read_pool);

  auto migrated = co_await migrate(*manager->read_pool);
  if (!migrated) co_return base::fail(migrated.error());

  auto repaired = co_await repair_frame_columns(*manager->read_pool);
  if (!repaired) co_return base::fail(repaired.error());

  co_await check_frames_fts(*manager->read_pool);
  co_await load_jieba_dictionary(path);

  // A migration or check on a large database reads much of the file into its connection's
  // cache and mapping (a new index over the frames: hundreds of MB). Nothing later needs
  // those pages, and an engine left at rest would hold them until some pass gives them back.
  co_await base::spawn_blocking([&manager] {
    manager->read_pool->release_idle_memory();
    manager->write_pool->release_idle_memory();
  });

  auto raw_sql = co_await RawSqlReader::connect(*manager);
  if (!raw_sql) co_return base::fail(raw_sql.error());
  manager->raw_sql = std::move(*raw_sql);

  log->info("CJK simple tokenizer registered successfully");
  co_return manager;
}

}  // namespace glimmerbox::db
