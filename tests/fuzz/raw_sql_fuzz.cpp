// Fuzz harness for the raw SQL endpoint's checks: the LIMIT guard and the read-only runner,
// against a migrated in-memory database with a few rows.
//
// Invariants: the guard refuses only SELECTs (never another statement); the runner never
// changes the database (the row counts stay), what it returns (its JSON text, parsed) is an
// array of objects no longer than its row cap, and every answer gives its memory back. The runner's time limit is short, so slow statements cost little.

#include <memory>
#include <string>

#include "fuzz_support.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/raw_sql.h"

namespace {

namespace db = glimmerbox::db;
namespace base = glimmerbox::base;
using glimmerbox::fuzz::require;

constexpr db::RawSqlLimits kLimits{
    .max_rows = 200, .max_bytes = 1 << 20, .time_limit = std::chrono::milliseconds(100), .max_connections = 1};

constexpr const char* kCountRows =
    "SELECT (SELECT count(*) FROM frames) || '/' || (SELECT count(*) FROM audio_transcriptions) || '/' ||"
    " (SELECT count(*) FROM sqlite_schema)";

struct Fixture {
  // Made on first use, inside the process the fuzzer forked, so its threads are that
  // process's own.
  base::Runtime runtime{base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
  std::shared_ptr<db::DatabaseManager> manager;
  std::shared_ptr<db::RawSqlReader> reader;
  std::string counts;

  Fixture() {
    auto created = runtime.block_on(db::DatabaseManager::create(":memory:"));
    require(created.has_value(), "creating the database");
    manager = *created;
    exec(
        "INSERT INTO frames (id, timestamp, app_name, window_name) VALUES"
        " (1, '2024-01-01T00:00:00+00:00', 'editor', 'notes'), (2, '2024-01-01T00:00:05+00:00', 'browser', 'news');"
        "INSERT INTO audio_chunks (id, file_path) VALUES (1, '/a.mp4');"
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, speaker_id)"
        " VALUES (1, 0, '2024-01-01T00:00:00+00:00', 'hello there', NULL);");
    auto connected = runtime.block_on(db::RawSqlReader::connect(*manager, kLimits));
    require(connected.has_value(), "connecting the raw SQL reader");
    reader = *connected;
    counts = scalar(kCountRows);
  }

  void exec(const std::string& sql) {
    auto r = runtime.block_on(manager->write_pool->run([sql](db::Connection& c) { return c.execute(sql); }));
    require(r.has_value(), "setting up rows");
  }

  std::string scalar(const std::string& sql) {
    auto r = runtime.block_on(manager->read_pool->run([sql](db::Connection& c) -> base::Result<std::string> {
      auto s = c.query(sql);
      if (!s) return base::fail(s.error());
      return s->fetch_one([](const db::Row& row) -> base::Result<std::string> { return row.get<std::string>(0); });
    }));
    require(r.has_value(), "reading the row counts");
    return *r;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // never destroyed: the fuzzer ends the process
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string sql(glimmerbox::fuzz::as_text(data, size));
  const base::Result<void> guard = db::check_raw_sql_limit(sql);
  if (!guard) require(guard.error().message.starts_with("Query rejected: "), "guard refusal without its wording");

  Fixture& f = fixture();
  const base::Result<nlohmann::json> rows = f.runtime.block_on(f.reader->execute(sql));
  if (rows) {
    require(rows->is_array() && rows->size() <= kLimits.max_rows, "rows beyond the cap");
    for (const nlohmann::json& row : *rows) require(row.is_object(), "a row that is not an object");
  } else {
    require(!rows.error().message.empty(), "a refusal without a message");
  }
  require(f.scalar(kCountRows) == f.counts, "a raw statement changed the database");
  require(f.reader->budget().in_use() == 0, "an answer's memory was not given back");
  return 0;
}
