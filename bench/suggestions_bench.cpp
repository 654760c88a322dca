// Latency of one suggestion run's reads: take_activity_snapshot plus build_activity_context
// against the engine's /raw_sql (in-process engine server on loopback, the application's own
// client code), on a generated recording of --frames frames over --days days plus the last
// twelve hours with --recent frames in the last 30 minutes, against the bare SQL of the same
// answers through the sqlite3 C API in the same run (the index-friendly time bound alone, the
// statements sent as the run sends them: two at once on two connections, then four at once on
// four), the two sides taking turns at going first. Also timed once:
// the datetime()-only conditions without the bound, which cannot use the timestamp index.
//
// Printed: p50 and p95 of both, the slowest run and whether any passed 10 s, the ratio last.
// Goal: never 10 s, within 2x of the bare SQL; exits 1 when it is missed.
//
// Usage: bench_suggestions_bench [--frames N] [--days N] [--recent N] [--runs N] [--words N]
//                                [--db DIR]
// --db takes a folder made by generate_db (it is written to: give a copy); the recent frames
// are added to it. Otherwise a database is generated in a private temporary folder with
// --words words per frame (default 20, to keep a large database's size down).

#include <sqlite3.h>
#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "glimmerbox/app/suggestions.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/raw_sql.h"
#include "glimmerbox/synthetic/generator.h"
#include "glimmerbox/test/in_process_server.h"
#include "support/latency.h"

namespace gb = glimmerbox;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "suggestions_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The run's six statements with the bound alone (what the bare SQL needs for the same answer
// on this database's one timestamp form): four that every run sends, then the accessibility
// snippets or, when the count found five or fewer frames with accessibility text, the OCR
// snippets (see run_bare).
std::vector<std::string> bare_queries(bool with_datetime_only) {
  const auto since = [&](std::string_view column, std::string_view span) {
    if (with_datetime_only) {
      return "datetime(" + std::string(column) + ") > datetime('now', '" + std::string(span) + "')";
    }
    // The next whole second in the stored form: the same rows as datetime(ts) > datetime(...).
    return std::string(column) + " >= strftime('%Y-%m-%dT%H:%M:%S', 'now', '" + std::string(span) + "', '+1 second')";
  };
  const std::string own = " AND app_name != '' AND app_name != 'glimmerbox' AND app_name != 'brindlewood'";
  return {
      "SELECT app_name, COUNT(*) as cnt FROM frames WHERE " + since("timestamp", "-30 minutes") + own +
          " GROUP BY app_name ORDER BY cnt DESC LIMIT 15",
      "SELECT app_name, window_name, COUNT(*) as cnt FROM frames WHERE " + since("timestamp", "-30 minutes") + own +
          " AND window_name != '' GROUP BY app_name, window_name ORDER BY cnt DESC LIMIT 20",
      "SELECT SUBSTR(at.transcription, 1, 200), at.device, s.name FROM audio_transcriptions at LEFT JOIN speakers s "
      "ON at.speaker_id = s.id WHERE " + since("at.timestamp", "-30 minutes") +
          " AND LENGTH(at.transcription) > 10 ORDER BY at.timestamp DESC LIMIT 6",
      "SELECT COUNT(*) FROM frames WHERE " + since("timestamp", "-30 minutes") + " AND accessibility_text != '' LIMIT 1",
      "SELECT app_name, window_name, SUBSTR(accessibility_text, 1, 200) FROM frames WHERE " +
          since("timestamp", "-15 minutes") +
          " AND LENGTH(accessibility_text) > 30 AND app_name != 'glimmerbox' ORDER BY timestamp DESC LIMIT 8",
      "SELECT SUBSTR(ot.text, 1, 150) FROM ocr_text ot JOIN frames f ON ot.frame_id = f.id WHERE " +
          since("f.timestamp", "-15 minutes") + " AND LENGTH(ot.text) > 20 ORDER BY RANDOM() LIMIT 5",
  };
}

// Runs the statements as a suggestion run sends them, each group at once on connections of its
// own as the run sends its requests from threads of their own: the first two (applications and
// windows, the snapshot), then the last four (speech, the count of frames with accessibility
// text, and both kinds of screen text: the count only chooses which of the two the context
// uses).
double run_bare(const std::vector<sqlite3*>& connections, const std::vector<std::string>& queries) {
  const auto start = Clock::now();
  std::int64_t accessibility_count = 0;
  const auto run = [&](sqlite3* c, const std::string& sql, std::int64_t* first_value) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) die(sqlite3_errmsg(c));
    bool first = true;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) (void)sqlite3_column_text(statement, i);
      if (first && first_value != nullptr) *first_value = sqlite3_column_int64(statement, 0);
      first = false;
    }
    sqlite3_finalize(statement);
  };
  std::thread windows([&] { run(connections[1], queries[1], nullptr); });
  run(connections[0], queries[0], nullptr);
  windows.join();
  std::thread counting([&] { run(connections[1], queries[3], &accessibility_count); });
  std::thread accessibility([&] { run(connections[2], queries[4], nullptr); });
  std::thread ocr([&] { run(connections[3], queries[5], nullptr); });
  run(connections[0], queries[2], nullptr);
  counting.join();
  accessibility.join();
  ocr.join();
  return ms_since(start);
}

template <class T>
T number(const char* text) {
  T out{};
  const std::string_view s(text);
  if (std::from_chars(s.data(), s.data() + s.size(), out).ec != std::errc()) die(std::string("not a number: ") + text);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t frames = 100'000;
  std::int64_t days = 30;
  std::uint64_t recent = 600;
  int runs = 20;
  std::size_t words = 20;
  std::string given_db;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag(argv[i]);
    if (flag == "--frames") frames = number<std::uint64_t>(argv[i + 1]);
    else if (flag == "--days") days = number<std::int64_t>(argv[i + 1]);
    else if (flag == "--recent") recent = number<std::uint64_t>(argv[i + 1]);
    else if (flag == "--runs") runs = number<int>(argv[i + 1]);
    else if (flag == "--words") words = number<std::size_t>(argv[i + 1]);
    else if (flag == "--db") given_db = argv[i + 1];
    else die("unknown flag " + std::string(flag));
  }
  gb::base::LogConfig log_config;
  log_config.filter = "warn";
  (void)gb::base::init_logging(log_config);

  // A private folder only when there is no recording given: it is removed at the end.
  char pattern[] = "/tmp/gb-suggestions-bench-XXXXXX";
  if (given_db.empty() && ::mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::filesystem::path dir = given_db.empty() ? std::filesystem::path(pattern) : std::filesystem::path(given_db);
  const std::string db_path = (dir / "db.sqlite").string();
  gb::base::Runtime runtime(gb::base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  auto opened = runtime.block_on(gb::db::DatabaseManager::create(db_path));
  if (!opened) die(opened.error().message);
  std::shared_ptr<gb::db::DatabaseManager> db = *opened;

  const auto generate = [&](std::uint64_t count, std::int64_t span_days, gb::base::Timestamp end, std::uint64_t seed) {
    gb::synthetic::GeneratorOptions o;
    o.days = span_days;
    o.frames = count;
    o.transcriptions = count / 10;
    o.ui_events = 0;
    o.meetings = 0;
    o.memories = 0;
    o.tagged_frames = 0;
    o.tagged_audio_chunks = 0;
    o.content.seed = seed;
    o.content.chinese_share = 0;
    o.content.words_per_frame = words;
    o.end = end;
    const auto start = Clock::now();
    auto made = runtime.block_on(gb::synthetic::generate(*db, o));
    if (!made) die(made.error().message);
    std::fprintf(stderr, "generated %llu frames in %.0f s\n", static_cast<unsigned long long>(made->frames),
                 ms_since(start) / 1000);
  };
  const gb::base::Timestamp now = gb::base::now_utc();
  // A day's frames lie in 08:00-20:00 of it: ending the day four hours from now puts the last
  // twelve hours of frames up to now, `recent` of them in the last 30 minutes.
  if (given_db.empty()) generate(frames, days, now - std::chrono::days(1), 1);
  // The frames there are before the recent ones: the generated ones, or those of the recording.
  std::uint64_t older_frames = 0;
  {
    sqlite3* count = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &count, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(count, "SELECT COUNT(*) FROM frames", -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
      die("counting the frames");
    }
    older_frames = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(count);
  }
  generate(recent * 24, 1, now + std::chrono::hours(4), 2);

  auto server = gb::test::start_engine_server(runtime, dir, db);
  if (!server) die(server.error().message);
  const std::string engine = "http://127.0.0.1:" + std::to_string(server->http->port());

  // One connection for each statement the runs send at once.
  std::vector<sqlite3*> connections(4, nullptr);
  for (sqlite3*& c : connections) {
    if (sqlite3_open_v2(db_path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open for the baseline");
  }
  sqlite3* bare = connections[0];
  const std::vector<std::string> bounded = bare_queries(false);

  std::vector<double> ours;
  std::vector<double> baseline;
  std::size_t apps = 0;
  // Ours and the baseline take turns, each going first every other run.
  for (int run = 0; run < runs; ++run) {
    const auto ours_run = [&] {
      const auto start = Clock::now();
      const gb::app::suggestions::ActivitySnapshot snapshot = gb::app::suggestions::take_activity_snapshot(engine);
      const std::string context =
          gb::app::suggestions::build_activity_context(engine, snapshot.apps, snapshot.windows);
      ours.push_back(ms_since(start));
      apps = snapshot.apps.size();
      if (context.empty()) die("empty context");
    };
    if (run % 2 == 0) ours_run();
    baseline.push_back(run_bare(connections, bounded));
    if (run % 2 == 1) ours_run();
  }
  const double unbounded = run_bare(connections, bare_queries(true));
  // What one request costs beyond its statement: one row by its id through /raw_sql, as the runs send
  // their statements, against the same statement through the C API.
  std::vector<double> request_ms, statement_ms;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    if (gb::app::suggestions::fetch_raw_sql_rows(engine, "SELECT id FROM frames WHERE id = 1 LIMIT 1", std::chrono::seconds(5)).size() != 1) {
      die("one row through /raw_sql");
    }
    request_ms.push_back(ms_since(start));
    start = Clock::now();
    sqlite3_stmt* one = nullptr;
    if (sqlite3_prepare_v2(bare, "SELECT id FROM frames WHERE id = 1 LIMIT 1", -1, &one, nullptr) != SQLITE_OK || sqlite3_step(one) != SQLITE_ROW) {
      die("one row");
    }
    sqlite3_finalize(one);
    statement_ms.push_back(ms_since(start));
  }
  std::vector<std::string> alone;
  // Each statement alone, through /raw_sql and through the C API: where the runs' time goes.
  for (std::size_t q = 0; q < bounded.size(); ++q) {
    std::vector<double> via_http, via_reader, via_api;
    for (int i = 0; i < 30; ++i) {
      auto start = Clock::now();
      (void)gb::app::suggestions::fetch_raw_sql_rows(engine, bounded[q], std::chrono::seconds(5));
      via_http.push_back(ms_since(start));
      start = Clock::now();
      if (!runtime.block_on(db->raw_sql->answer(bounded[q]))) die("statement through the raw SQL reader");
      via_reader.push_back(ms_since(start));
      start = Clock::now();
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(bare, bounded[q].c_str(), -1, &statement, nullptr) != SQLITE_OK) die(sqlite3_errmsg(bare));
      while (sqlite3_step(statement) == SQLITE_ROW) {
      }
      sqlite3_finalize(statement);
      via_api.push_back(ms_since(start));
    }
    alone.push_back(fmt::format(
        "statement {} alone: p50 {:.3f} ms through /raw_sql, {:.3f} ms through its reader alone, {:.3f} ms through the C API",
        q + 1, gb::bench::percentiles(via_http).p50, gb::bench::percentiles(via_reader).p50,
        gb::bench::percentiles(via_api).p50));
  }
  for (sqlite3* c : connections) sqlite3_close(c);

  const auto o = gb::bench::percentiles(ours);
  const auto b = gb::bench::percentiles(baseline);
  const double slowest = *std::max_element(ours.begin(), ours.end());
  std::printf("frames: %llu (+%llu in the last 12 h), apps in the snapshot: %zu, runs: %d\n",
              static_cast<unsigned long long>(older_frames),
              static_cast<unsigned long long>(recent * 24), apps, runs);
  std::printf("snapshot+context over HTTP: p50 %.2f ms, p95 %.2f ms, slowest %.2f ms, over 10 s: %s\n", o.p50, o.p95,
              slowest, slowest >= 10'000 ? "yes" : "no");
  std::printf("bare SQL (bounded): p50 %.2f ms, p95 %.2f ms\n", b.p50, b.p95);
  std::printf("datetime()-only SQL without the bound, once: %.2f ms\n", unbounded);
  for (const std::string& line : alone) std::printf("%s\n", line.c_str());
  std::printf("one request's own cost (one row by id through /raw_sql against the C API): p50 %.3f ms against %.3f ms\n",
              gb::bench::percentiles(request_ms).p50, gb::bench::percentiles(statement_ms).p50);
  const bool met = slowest < 10'000 && o.p50 <= 2 * b.p50 && o.p95 <= 2 * b.p95;
  std::printf("ratio p50 %.2fx, p95 %.2fx (goal within 2x, never 10 s): %s\n", o.p50 / b.p50, o.p95 / b.p95,
              met ? "met" : "missed");
  server->http.reset();
  db.reset();
  runtime.shutdown();
  if (given_db.empty()) std::filesystem::remove_all(dir);
  return met ? 0 : 1;
}
