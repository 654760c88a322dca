// Latency of GET /memories?q=<word> (a page of 20 with its total) through the whole HTTP stack,
// on 100,000 generated memories of 200 to 2,000 characters of which 10 % hold the word, against
// two baselines through the sqlite3 C API in the same run (with the engine's connection settings),
// each with the same order, limit and count as the endpoint, run one after the other (the
// endpoint runs its page and count side by side):
//   - fts:  the bare FTS5 MATCH joined to its rows, ORDER BY importance, created_at, LIMIT 20,
//           then COUNT(*) of the same match;
//   - like: a LIKE '%word%' scan of the content, same order, limit and count.
// The engine's router and HTTP server run in this process on a free loopback port; a client
// sends one request at a time over one keep-alive connection. Printed: p50 and p95 of each,
// and the HTTP/fts ratio. Goal on two cores: p95 under 100 ms, within 1.5x of fts.
//
// Usage: bench_memories_http_bench [--memories N] [--runs N] [--utc]. --utc asks for UTC
// answers, past the server's local-time layer. Everything lives in a private temporary folder.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/engine/server/http_server.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_client.h"
#include "support/latency.h"

namespace gb = glimmerbox;
using Clock = std::chrono::steady_clock;
using gb::bench::Figures;
using gb::bench::percentiles;

namespace {

constexpr std::string_view kWord = "zeppelin";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "memories_http_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(sqlite3* c, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(c));
}

// Deterministic notes from a vocabulary that never contains kWord.
void generate(const std::string& path, int count) {
  static const char* const kVocabulary[] = {
      "meeting", "budget", "coffee", "project", "review", "design", "weekly", "client", "invoice", "travel",
      "garden", "recipe", "python", "server", "deploy", "holiday", "doctor", "school", "report", "market",
      "camera", "guitar", "library", "museum", "ticket", "window", "kitchen", "bicycle", "planet", "river",
      "forest", "summer", "winter", "autumn", "spring", "friend", "family", "office", "launch", "metric"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> length(200, 2000), word(0, static_cast<int>(std::size(kVocabulary)) - 1), hundred(0, 99);
  sqlite3* c = nullptr;
  check(c, sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), "open");
  sqlite3_busy_timeout(c, 10'000);
  check(c, sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr), "begin");
  sqlite3_stmt* insert = nullptr;
  check(c,
        sqlite3_prepare_v2(c,
                           "INSERT INTO memories (content, tags, importance, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', ?4), "
                           "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', ?4))",
                           -1, &insert, nullptr),
        "prepare");
  for (int i = 0; i < count; ++i) {
    const int target = length(rng);
    const bool match = i % 10 == 0;
    std::string text;
    while (static_cast<int>(text.size()) < target) {
      if (!text.empty()) text += ' ';
      text += match && text.size() > static_cast<std::size_t>(target / 2) && text.find(kWord) == std::string::npos
                  ? std::string(kWord)
                  : kVocabulary[word(rng)];
    }
    if (match && text.find(kWord) == std::string::npos) text += " " + std::string(kWord);
    const std::string tags = std::string("[\"") + kVocabulary[word(rng)] + "\"]";
    const std::string offset = "+" + std::to_string(i) + " minutes";
    sqlite3_bind_text(insert, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, tags.c_str(), static_cast<int>(tags.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 3, hundred(rng) / 100.0);
    sqlite3_bind_text(insert, 4, offset.c_str(), static_cast<int>(offset.size()), SQLITE_TRANSIENT);
    check(c, sqlite3_step(insert), "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(c, sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_close(c);
}

// The page and its count, one statement after the other, `runs` times; milliseconds each.
std::vector<double> baseline(const std::string& path, const char* page_sql, const char* count_sql, int runs,
                             std::int64_t* total) {
  sqlite3* c = nullptr;
  check(c, sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), "baseline open");
  // The settings of the engine's own connections, so the baselines read the file the same way.
  check(c,
        sqlite3_exec(c, "PRAGMA cache_size = -64000; PRAGMA mmap_size = 268435456; PRAGMA temp_store = MEMORY",
                     nullptr, nullptr, nullptr),
        "baseline pragmas");
  sqlite3_stmt* page = nullptr;
  sqlite3_stmt* count = nullptr;
  check(c, sqlite3_prepare_v2(c, page_sql, -1, &page, nullptr), "baseline page");
  check(c, sqlite3_prepare_v2(c, count_sql, -1, &count, nullptr), "baseline count");
  std::vector<double> out;
  for (int i = 0; i < runs + 2; ++i) {
    const auto started = Clock::now();
    for (sqlite3_stmt* s : {page, count}) {
      sqlite3_bind_text(s, 1, kWord.data(), static_cast<int>(kWord.size()), SQLITE_STATIC);
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (s == count) *total = sqlite3_column_int64(s, 0);
      }
      check(c, rc, "baseline step");
      sqlite3_reset(s);
    }
    if (i >= 2) out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  sqlite3_finalize(page);
  sqlite3_finalize(count);
  sqlite3_close(c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int memories = 100'000;
  int runs = 40;
  bool utc = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--memories" && i + 1 < argc) {
      memories = std::max(10, std::atoi(argv[++i]));
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--utc") {
      utc = true;
    }
  }
  gb::base::LogConfig log_config;
  log_config.filter = std::getenv("GLIMMERBOX_BENCH_LOG") ? std::getenv("GLIMMERBOX_BENCH_LOG") : "warn";
  if (!gb::base::init_logging(log_config)) die("logging");

  std::string dir = (std::filesystem::temp_directory_path() / "gb-memories-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  const std::string db_path = (std::filesystem::path(dir) / "db.sqlite").string();

  gb::base::Runtime runtime;
  auto db = runtime.block_on(gb::db::DatabaseManager::create(db_path));
  if (!db) die("open " + db_path + ": " + db.error().message);
  const auto generating = Clock::now();
  generate(db_path, memories);
  std::printf("generated %d memories (10 %% with \"%s\") in %.1f s\n", memories, std::string(kWord).c_str(),
              std::chrono::duration<double>(Clock::now() - generating).count());

  auto engine = gb::test::start_engine_server(runtime, dir, *db);
  if (!engine) die(engine.error().message);
  gb::test::LoopbackHttpConnection client(engine->http->port());
  const std::string target = "/memories?limit=20&q=" + std::string(kWord) + (utc ? "&timezone=utc" : "");

  std::vector<double> http;
  std::size_t bytes = 0;
  for (int i = 0; i < runs + 2; ++i) {
    const auto started = Clock::now();
    const gb::test::HttpReply reply = client.get(target);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (reply.status != 200) die(target + ": " + std::to_string(reply.status) + " " + reply.body);
    bytes = reply.body.size();
    if (i >= 2) http.push_back(ms);
  }

  std::int64_t fts_total = 0, like_total = 0;
  const auto fts = baseline(
      db_path,
      "SELECT m.id, m.content, m.source, m.source_context, m.tags, m.importance, m.frame_id, m.created_at, "
      "m.updated_at FROM memories_fts fts JOIN memories m ON m.id = fts.rowid WHERE fts.memories_fts MATCH "
      "(SELECT simple_query(?1)) ORDER BY m.importance DESC, m.created_at DESC LIMIT 20",
      "SELECT COUNT(*) FROM memories_fts fts JOIN memories m ON m.id = fts.rowid WHERE fts.memories_fts MATCH "
      "(SELECT simple_query(?1))",
      runs, &fts_total);
  const auto like = baseline(
      db_path,
      "SELECT id, content, source, source_context, tags, importance, frame_id, created_at, updated_at FROM memories "
      "WHERE content LIKE '%' || ?1 || '%' ORDER BY importance DESC, created_at DESC LIMIT 20",
      "SELECT COUNT(*) FROM memories WHERE content LIKE '%' || ?1 || '%'", runs, &like_total);

  const Figures h = percentiles(http), f = percentiles(fts), l = percentiles(like);
  std::printf("runs: %d, cores: %u, answer: %zu bytes, matches: fts %lld, like %lld\n", runs,
              std::thread::hardware_concurrency(), bytes, static_cast<long long>(fts_total),
              static_cast<long long>(like_total));
  std::printf("%-22s %9s %9s\n", "", "p50 ms", "p95 ms");
  std::printf("%-22s %9.2f %9.2f\n", "GET /memories?q=", h.p50, h.p95);
  std::printf("%-22s %9.2f %9.2f\n", "fts5 MATCH + count", f.p50, f.p95);
  std::printf("%-22s %9.2f %9.2f\n", "LIKE scan + count", l.p50, l.p95);
  std::printf("ratio GET/fts: p50 %.2f, p95 %.2f\n", f.p50 > 0 ? h.p50 / f.p50 : 0.0, f.p95 > 0 ? h.p95 / f.p95 : 0.0);

  engine->http->stop();
  engine->http.reset();
  engine->api.router = gb::engine::server::Router();
  engine->api.state.reset();
  db->reset();
  runtime.shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
