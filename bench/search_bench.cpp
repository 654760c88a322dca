// Latency of the search as the search endpoint runs it: search_with_total() for one request
// (the page and its total), on a recording of realistic size, while the write queue keeps
// ingesting two captured frames per second. Beside it, taking turns too, the earlier road:
// search() and count_search_results() started together ("apart"), which must give the same
// page and total.
//
// Baseline, in the same run and on the same database: the index-only floor of the same answer
// through the sqlite3 C API on a connection of its own, one statement after the other: the 20
// newest matching frames by a walk of the full-text index by rowid (newest first by id, as the
// product's page is found), the count of the matching frames, and the same two for the
// transcriptions (not with an application filter, where the search has no audio part),
//   SELECT frames_fts.rowid FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query(?1))
//   AND frames_fts.rowid BETWEEN ?2 AND ?3 ORDER BY frames_fts.rowid DESC LIMIT 20, then
//   SELECT COUNT(*) ... of the same match,
// that is, what the index alone costs to find the same page and its total. With a time range,
// each table's window is first turned into its id range by its time index (MIN(id), MAX(id)),
// as the product bounds its walk; without one the range is every id. Beside it, in the same
// turn, the answer floor: the same statements, then the rows of the page's items (as many
// frames and transcriptions as the request's answer holds, the newest walked ids of each) with
// every column the answer carries, read bare by primary key (the frame's row, its chunk's, its
// OCR row's text when it has none of its own, its tags; the transcription's row, its chunk's
// path, its speaker, its tags): what the answer's own columns cost to read from disk, below
// which no plan can go. Our runs and the baselines' take turns, each going first every other
// run.
//
// Queries (content type "all", 20 items, as the endpoint's first page): a rare word, a common
// word, a two-word phrase, an application filter, a common word within one day, a Chinese word
// and a pinyin word; the words come from the generator's summary, so they occur in the data
// with the frequencies the names say.
//
// Printed per query: p50 and p95 of search+count, of the baseline, and their ratio, and of the
// answer floor; then the database size per 1,000 frames and the frames ingested meanwhile;
// last the goals: the common word's p95 within 2x of its floor's, the rare word's within 1 ms
// of it, each with the answer floor's p95 and our distance to it. Exits 1 when a goal is
// missed.
//
// Usage: bench_search_bench [--db DIR] [--runs N] [--no-ingest] [--parts] [--mmap-limit BYTES]
// [--compare-own-windows] [--only TEXT].
// --only: only the queries whose name holds TEXT (e.g. "rare word"), for a profiler.
// Every search leaves out the recorder's own windows, as the endpoint's do.
// --compare-own-windows: each query also without that condition, the row before it, to tell
// what leaving them out costs.
// --parts: also the frame, audio and accessibility sub-queries of each search and the frame and
// audio counts, timed alone.
// --no-ingest: the same queries on an idle database, to tell the cost of concurrent writes;
// --mmap-limit caps the memory-mapped I/O of every connection (0 turns it off), to tell what it
// costs under writes. DIR (or GLIMMERBOX_BENCH_DB) is a folder made by generate_db (db.sqlite +
// synthetic.json). Without one, a small recording (20,000 frames) is generated into a private
// temporary folder first and removed afterwards. The database is written to (the ingested
// frames stay, and opening it applies pending migrations): give a copy of a shared recording,
// never the recording itself. GLIMMERBOX_BENCH_LOG sets the log filter. Arguments of the micro
// benchmark runner (--benchmark_*) are ignored.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/search.h"
#include "glimmerbox/synthetic/content_source.h"
#include "glimmerbox/synthetic/generator.h"
#include "support/latency.h"

namespace gb = glimmerbox;
using Clock = std::chrono::steady_clock;
using gb::base::Result;
using gb::base::Task;

namespace {

constexpr auto kIngestPeriod = std::chrono::milliseconds(500);  // two frames per second

// What a query's figure must meet against the floor: nothing, p95 within 2x of the floor's
// (a common word), or p95 within 1 ms of it (a rare word, where the floor is a fraction of a
// millisecond and a ratio would measure fixed costs alone).
enum class Goal { kNone, kWithinTwice, kWithinOneMs };

struct Query {
  std::string name;
  gb::db::SearchParams params;
  std::string baseline;  // the full-text text of the baseline; empty: none
  Goal goal = Goal::kNone;
};

using glimmerbox::bench::Figures;
using glimmerbox::bench::percentiles;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

// The count as a task of its own, so that it runs beside the search as the endpoint runs them.
Task<void> count_into(gb::db::DatabaseManager* db, gb::db::SearchParams params,
                      std::shared_ptr<std::optional<Result<std::int64_t>>> slot, std::shared_ptr<double> ms) {
  const auto started = Clock::now();
  auto task = gb::db::count_search_results(*db, std::move(params));
  slot->emplace(co_await std::move(task));
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// One request as the endpoint runs it; returns the wall time in milliseconds.
// `frame_items`: how many of the items are frames (the rest are transcriptions).
Task<double> timed_request(gb::db::DatabaseManager* db, gb::db::SearchParams params, std::size_t* items,
                           std::int64_t* total, std::size_t* frame_items) {
  const auto started = Clock::now();
  auto search = gb::db::search_with_total(*db, std::move(params));
  auto found = co_await std::move(search);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!found) die("search: " + found.error().message);
  *items = found->items.size();
  *total = found->total;
  *frame_items = static_cast<std::size_t>(std::count_if(found->items.begin(), found->items.end(), [](const auto& item) {
    return std::holds_alternative<gb::db::OCRResult>(item);
  }));
  co_return ms;
}

// One request the earlier way: search and count started together; returns the wall time in
// milliseconds, and the time of each part in `search_ms` and `count_ms`.
Task<double> timed_apart(gb::db::DatabaseManager* db, gb::db::SearchParams params, std::size_t* items,
                         std::int64_t* total, double* search_ms, double* count_ms) {
  const auto started = Clock::now();
  auto slot = std::make_shared<std::optional<Result<std::int64_t>>>();
  auto counted_ms = std::make_shared<double>(0);
  auto handle = gb::base::Runtime::current()->spawn(count_into(db, params, slot, counted_ms), "bench count");
  auto search = gb::db::search(*db, params);
  auto found = co_await std::move(search);
  *search_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  auto joined = handle.join();
  co_await std::move(joined);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!found) die("search: " + found.error().message);
  if (!slot->has_value()) die("count ended without a result");
  if (!**slot) die("count: " + (**slot).error().message);
  *items = found->size();
  *total = ***slot;
  *count_ms = *counted_ms;
  co_return ms;
}

// Frames arriving as capture would send them, until `stop` is set.
Task<void> ingest(gb::db::DatabaseManager* db, gb::synthetic::ContentSource* content, std::atomic<bool>* stop,
                  std::atomic<std::uint64_t>* written) {
  while (!stop->load()) {
    auto sleep = gb::base::sleep_for(kIngestPeriod);
    co_await std::move(sleep);
    auto task = db->write_queue.submit(content->next_frame(gb::base::now_utc()));
    auto result = co_await std::move(task);
    if (!result) die("ingest: " + result.error().message);
    written->fetch_add(1);
  }
}

// The index-only floor on a connection of its own. Per run, one statement after the other, what
// the page and its total need at the least: the 20 newest matching frame ids by a walk of the
// full-text index by rowid, their count, and the same two for the transcriptions (left out with
// an application filter, as the search leaves its audio part out). With a time range, each
// table's window is first turned into its id range by the time index, and the walk and the
// count are bounded by it, as the product bounds them (rows are written in time order).
class Baseline {
 public:
  // `range` holds the query's start and end as stored (RFC 3339 text), or nothing.
  Baseline(const std::string& path, std::string text, bool with_audio,
           std::optional<std::pair<std::string, std::string>> range)
      : text_(std::move(text)), range_(std::move(range)) {
    if (sqlite3_open_v2(path.c_str(), &c_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("baseline open");
    tables_.push_back(table("frames_fts", "frames"));
    if (with_audio) tables_.push_back(table("audio_transcriptions_fts", "audio_transcriptions"));
    for (const char* sql : kAnswerSql) answer_.push_back(prepare(sql));
  }
  ~Baseline() {
    for (Table& t : tables_) {
      for (sqlite3_stmt* s : {t.window, t.page, t.count}) sqlite3_finalize(s);
    }
    for (sqlite3_stmt* s : answer_) sqlite3_finalize(s);
    sqlite3_close(c_);
  }
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  // One run; milliseconds.
  double run() {
    const auto started = Clock::now();
    walk_and_count();
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }

  // One run of the answer's floor: the same walks and counts, then the rows of the page that
  // `frames` and `transcriptions` items of the request's answer come from (the newest walked ids
  // of each table, as the page holds them), every column the answer carries read bare by
  // primary key: each frame's row, its chunk's, its OCR row's text when it has no text of its
  // own and its tags; each transcription's row, its chunk's path, its speaker and its tags.
  // Milliseconds.
  double run_answer(std::size_t frames, std::size_t transcriptions) {
    const auto started = Clock::now();
    walk_and_count();
    for (std::size_t t = 0; t < tables_.size(); ++t) {
      const std::size_t wanted = t == 0 ? frames : transcriptions;
      const std::vector<sqlite3_int64>& ids = tables_[t].walked;
      for (std::size_t i = 0; i < wanted && i < ids.size(); ++i) {
        if (t == 0) {
          read_frame(ids[i]);
        } else {
          read_transcription(ids[i]);
        }
      }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }

 private:
  struct Table {
    sqlite3_stmt* window = nullptr;  // MIN(id), MAX(id) of the time range; none without one
    sqlite3_stmt* page = nullptr;
    sqlite3_stmt* count = nullptr;
    std::vector<sqlite3_int64> walked;  // the page statement's ids of the last run, newest first
  };

  // The statements of the answer's rows, by primary key.
  enum Answer { kFrame, kFrameChunk, kFrameOcr, kFrameTags, kTranscription, kAudioChunk, kSpeaker, kAudioTags };
  static constexpr const char* kAnswerSql[] = {
      "SELECT full_text, timestamp, name, snapshot_path, offset_index, app_name, window_name, device_name, "
      "browser_url, focused, video_chunk_id FROM frames WHERE id = ?1",
      "SELECT file_path, device_name FROM video_chunks WHERE id = ?1",
      "SELECT text FROM ocr_text WHERE frame_id = ?1 LIMIT 1",
      "SELECT tags.name FROM vision_tags JOIN tags ON tags.id = vision_tags.tag_id WHERE vision_tags.vision_id = ?1",
      "SELECT transcription, timestamp, offset_index, transcription_engine, device, is_input_device, speaker_id, "
      "start_time, end_time, audio_chunk_id FROM audio_transcriptions WHERE id = ?1",
      "SELECT file_path FROM audio_chunks WHERE id = ?1",
      "SELECT name, metadata FROM speakers WHERE id = ?1",
      "SELECT tags.name FROM audio_tags JOIN tags ON tags.id = audio_tags.tag_id WHERE audio_tags.audio_chunk_id = ?1",
  };

  void walk_and_count() {
    for (Table& t : tables_) {
      sqlite3_int64 low = std::numeric_limits<sqlite3_int64>::min();
      sqlite3_int64 high = std::numeric_limits<sqlite3_int64>::max();
      if (t.window != nullptr) {
        if (sqlite3_step(t.window) != SQLITE_ROW) die(std::string("baseline: ") + sqlite3_errmsg(c_));
        const bool empty = sqlite3_column_type(t.window, 0) == SQLITE_NULL;
        low = empty ? 1 : sqlite3_column_int64(t.window, 0);
        high = empty ? 0 : sqlite3_column_int64(t.window, 1);
        sqlite3_reset(t.window);
      }
      t.walked.clear();
      for (sqlite3_stmt* s : {t.page, t.count}) {
        sqlite3_bind_text(s, 1, text_.c_str(), static_cast<int>(text_.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, low);
        sqlite3_bind_int64(s, 3, high);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
          if (s == t.page) t.walked.push_back(sqlite3_column_int64(s, 0));
        }
        if (rc != SQLITE_DONE) die(std::string("baseline: ") + sqlite3_errmsg(c_));
        sqlite3_reset(s);
      }
    }
  }

  // Steps `answer` with `id` to its end, every text of every row counted.
  void read_rows(Answer answer, sqlite3_int64 id) {
    sqlite3_stmt* s = answer_[answer];
    sqlite3_bind_int64(s, 1, id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) count_texts(s, sqlite3_column_count(s));
    if (rc != SQLITE_DONE) die(std::string("answer floor: ") + sqlite3_errmsg(c_));
    sqlite3_reset(s);
  }

  // The bytes of the texts among the first `columns` columns of the current row.
  void count_texts(sqlite3_stmt* s, int columns) {
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(s, c) == SQLITE_TEXT) answer_bytes_ += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
    }
  }

  void read_frame(sqlite3_int64 id) {
    sqlite3_stmt* frame = answer_[kFrame];
    sqlite3_bind_int64(frame, 1, id);
    if (sqlite3_step(frame) != SQLITE_ROW) die(std::string("answer floor: no frame ") + std::to_string(id));
    const bool own_text = sqlite3_column_type(frame, 0) != SQLITE_NULL;
    const sqlite3_int64 chunk = sqlite3_column_int64(frame, 10);
    count_texts(frame, 10);
    sqlite3_reset(frame);
    if (chunk != 0) read_rows(kFrameChunk, chunk);
    if (!own_text) read_rows(kFrameOcr, id);
    read_rows(kFrameTags, id);
  }

  void read_transcription(sqlite3_int64 id) {
    sqlite3_stmt* row = answer_[kTranscription];
    sqlite3_bind_int64(row, 1, id);
    if (sqlite3_step(row) != SQLITE_ROW) die(std::string("answer floor: no transcription ") + std::to_string(id));
    count_texts(row, 9);
    const sqlite3_int64 speaker = sqlite3_column_int64(row, 6);
    const sqlite3_int64 chunk = sqlite3_column_int64(row, 9);
    sqlite3_reset(row);
    read_rows(kAudioChunk, chunk);
    if (speaker != 0) read_rows(kSpeaker, speaker);
    read_rows(kAudioTags, chunk);
  }

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      die(std::string("baseline: ") + sqlite3_errmsg(c_));
    }
    return s;
  }

  Table table(const std::string& fts, const std::string& rows) {
    Table t;
    if (range_) {
      t.window = prepare("SELECT MIN(id), MAX(id) FROM " + rows + " WHERE timestamp >= ?1 AND timestamp <= ?2");
      sqlite3_bind_text(t.window, 1, range_->first.c_str(), static_cast<int>(range_->first.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(t.window, 2, range_->second.c_str(), static_cast<int>(range_->second.size()), SQLITE_TRANSIENT);
    }
    const std::string match = " FROM " + fts + " WHERE " + fts + " MATCH (SELECT simple_query(?1)) AND " + fts +
                              ".rowid BETWEEN ?2 AND ?3";
    t.page = prepare("SELECT " + fts + ".rowid" + match + " ORDER BY " + fts + ".rowid DESC LIMIT 20");
    t.count = prepare("SELECT COUNT(*)" + match);
    return t;
  }

  sqlite3* c_ = nullptr;
  std::string text_;
  std::optional<std::pair<std::string, std::string>> range_;
  std::vector<Table> tables_;
  std::vector<sqlite3_stmt*> answer_;  // by Answer
  std::size_t answer_bytes_ = 0;       // the texts the answer floor read
};

// The time of each sub-query of one search, run alone one after the other, in milliseconds.
struct Parts {
  double ocr = 0, audio = 0, accessibility = 0, count_frames = 0, count_audio = 0;
};

template <class T>
Task<double> timed(Task<Result<T>> task) {
  auto local = std::move(task);
  const auto started = Clock::now();
  auto result = co_await std::move(local);
  if (!result) die("sub-query: " + result.error().message);
  co_return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

Task<void> time_parts(gb::db::DatabaseManager* db, gb::db::SearchParams params, Parts* out) {
  auto ocr = timed(gb::db::search_ocr(*db, params));
  out->ocr = co_await std::move(ocr);
  auto audio = timed(gb::db::search_audio(*db, params));
  out->audio = co_await std::move(audio);
  auto accessibility = timed(gb::db::search_accessibility(*db, params));
  out->accessibility = co_await std::move(accessibility);
  // The two counts of an "all" search, each as its own content type counts it.
  gb::db::SearchParams frames_only = params;
  frames_only.content_type = gb::db::ContentType::kOcr;
  auto count_frames = timed(gb::db::count_search_results(*db, frames_only));
  out->count_frames = co_await std::move(count_frames);
  gb::db::SearchParams audio_only = params;
  audio_only.content_type = gb::db::ContentType::kAudio;
  auto count_audio = timed(gb::db::count_search_results(*db, audio_only));
  out->count_audio = co_await std::move(count_audio);
}

std::vector<Query> queries(const gb::synthetic::GeneratedSummary& summary) {
  const auto& w = summary.words;
  const auto end = *gb::base::parse_rfc3339(summary.end);
  std::vector<Query> out;
  auto text = [](std::string name, std::string query) {
    Query q{std::move(name), {}, query};
    q.params.query = std::move(query);
    return q;
  };
  out.push_back(text(fmt::format("rare word \"{}\" ({} frames)", w.rare_word, w.rare_word_frames), w.rare_word));
  out.back().goal = Goal::kWithinOneMs;
  out.push_back(
      text(fmt::format("common word \"{}\" ({} frames)", w.common_word, w.common_word_frames), w.common_word));
  out.back().goal = Goal::kWithinTwice;
  out.push_back(text(fmt::format("two words \"{}\"", w.phrase), w.phrase));
  Query app{fmt::format("app filter \"{}\"", w.app_name), {}, gb::db::fts_column_filter("app_name", w.app_name)};
  app.params.app_name = w.app_name;
  out.push_back(std::move(app));
  Query day = text(fmt::format("common word \"{}\", last day", w.common_word), w.common_word);
  day.params.start_time = end - std::chrono::days(1);
  day.params.end_time = end;
  out.push_back(std::move(day));
  out.push_back(text(fmt::format("chinese word \"{}\" ({} frames)", w.chinese_word, w.chinese_word_frames),
                     w.chinese_word));
  out.push_back(text(fmt::format("pinyin \"{}\" ({})", w.pinyin, w.pinyin_word), w.pinyin));
  for (auto& q : out) q.params.limit = 20;
  return out;
}

std::uint64_t file_size(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::getenv("GLIMMERBOX_BENCH_DB") ? std::getenv("GLIMMERBOX_BENCH_DB") : "";
  int runs = 40;
  bool ingest_frames = true;
  bool parts = false;
  bool compare_own_windows = false;
  std::string only;  // run only the queries whose name holds this text (for a profiler)
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--db" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--mmap-limit" && i + 1 < argc) {
      // Caps every connection's mmap_size (the pragma cannot exceed SQLite's configured maximum).
      const sqlite3_int64 limit = std::atoll(argv[++i]);
      if (sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, limit, limit) != SQLITE_OK) die("sqlite3_config");
    } else if (arg == "--parts") {
      parts = true;
    } else if (arg == "--compare-own-windows") {
      compare_own_windows = true;
    } else if (arg == "--no-ingest") {
      ingest_frames = false;
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    }
  }
  gb::base::LogConfig log_config;
  log_config.filter = std::getenv("GLIMMERBOX_BENCH_LOG") ? std::getenv("GLIMMERBOX_BENCH_LOG") : "warn";
  if (!gb::base::init_logging(log_config)) die("logging");

  bool temporary = false;
  if (dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "gb-search-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    dir = pattern;
    temporary = true;
  }
  const std::string db_path = (std::filesystem::path(dir) / "db.sqlite").string();

  gb::base::Runtime runtime;
  std::optional<gb::synthetic::GeneratedSummary> summary;
  auto db = runtime.block_on(
      [](std::string path) -> Task<Result<std::shared_ptr<gb::db::DatabaseManager>>> {
        auto task = gb::db::DatabaseManager::create(std::move(path));
        co_return co_await std::move(task);
      }(db_path));
  if (!db) die("open " + db_path + ": " + db.error().message);

  if (temporary) {
    std::fprintf(stderr, "generating a small recording in %s\n", dir.c_str());
    gb::synthetic::GeneratorOptions o;
    o.days = 2;
    o.frames = 20'000;
    o.transcriptions = 5'000;
    o.ui_events = 5'000;
    auto generated = runtime.block_on(gb::synthetic::generate(**db, o));
    if (!generated) die("generate: " + generated.error().message);
    summary = *generated;
  } else {
    auto read = gb::synthetic::read_summary(dir);
    if (!read) die(read.error().message);
    summary = *read;
  }

  gb::synthetic::ContentOptions content_options;
  content_options.seed = summary->seed + 1000;  // other frames than the recording's
  content_options.chinese_share = summary->chinese_share;
  content_options.jieba_dict_file = gb::synthetic::default_jieba_dict_file();
  auto content = gb::synthetic::ContentSource::create(content_options);
  if (!content) die(content.error().message);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ingested{0};
  gb::base::TaskHandle ingesting;
  if (ingest_frames) ingesting = runtime.spawn(ingest(db->get(), &*content, &stop, &ingested), "bench ingest");

  std::printf("database: %s (%llu frames, %llu transcriptions)\n", dir.c_str(),
              static_cast<unsigned long long>(summary->frames),
              static_cast<unsigned long long>(summary->transcriptions));
  std::printf("runs per query: %d, worker threads: %u\n", runs, std::thread::hardware_concurrency());
  std::printf("%-66s %10s %10s %10s %10s %7s %8s %9s %10s %10s %10s %10s\n", "query", "p50 ms", "p95 ms", "base p50",
              "base p95", "ratio", "items", "total", "apart p50", "apart p95", "answer p50", "answer p95");
  std::vector<Query> measured;
  for (Query& q : queries(*summary)) {
    if (!only.empty() && q.name.find(only) == std::string::npos) continue;
    if (compare_own_windows) {
      Query with_own = q;
      with_own.name += " [own windows kept]";
      with_own.goal = Goal::kNone;
      measured.push_back(std::move(with_own));
    }
    q.params.without_own_windows = true;
    q.params.with_ocr_words = false;  // as the endpoint asks
    measured.push_back(std::move(q));
  }
  struct GoalFigure {
    std::string name;
    Goal goal;
    double p95, base_p95, answer_p95;
  };
  std::vector<GoalFigure> goals;
  for (const Query& q : measured) {
    std::vector<double> ms, apart_ms, base_ms, answer_ms;
    std::size_t items = 0, frame_items = 0;
    std::int64_t total = 0;
    std::optional<Baseline> baseline;
    if (!q.baseline.empty()) {
      std::optional<std::pair<std::string, std::string>> range;
      if (q.params.start_time || q.params.end_time) {
        range.emplace(q.params.start_time ? gb::base::format_rfc3339(*q.params.start_time) : std::string(),
                      q.params.end_time ? gb::base::format_rfc3339(*q.params.end_time) : std::string("~"));
      }
      baseline.emplace(db_path, q.baseline, !q.params.app_name, range);
    }
    // Ours and the baseline's runs take turns, each going first every other time, so that a
    // change of the machine's load or of the write queue's pace falls on both alike. The first
    // two of each warm the page cache.
    for (int i = 0; i < runs + 2; ++i) {
      const auto ours = [&] {
        // The request and the earlier road take turns too, each first every other pair of runs.
        double t = 0, a = 0, s = 0, c = 0;
        std::size_t apart_items = 0;
        std::int64_t apart_total = 0;
        const bool apart_first = (i / 2) % 2 == 1;
        if (apart_first) a = runtime.block_on(timed_apart(db->get(), q.params, &apart_items, &apart_total, &s, &c));
        t = runtime.block_on(timed_request(db->get(), q.params, &items, &total, &frame_items));
        if (!apart_first) a = runtime.block_on(timed_apart(db->get(), q.params, &apart_items, &apart_total, &s, &c));
        // Frames ingested between the two may add to the later one's total, never take from it.
        const bool totals_agree = apart_first ? apart_total <= total : apart_total >= total;
        if (apart_items != items || !totals_agree) {
          die(q.name + ": search and count apart gave " + std::to_string(apart_items) + " items of " +
              std::to_string(apart_total) + ", the request " + std::to_string(items) + " of " + std::to_string(total));
        }
        if (i < 2) return;
        ms.push_back(t);
        apart_ms.push_back(a);
      };
      // Both floors in one turn. The request's first run (run 0 goes first) tells the answer
      // floor how many of the page's items are frames and how many transcriptions.
      const auto base = [&] {
        if (!baseline) return;
        const double t = baseline->run();
        const double a = baseline->run_answer(frame_items, items - frame_items);
        if (i >= 2) {
          base_ms.push_back(t);
          answer_ms.push_back(a);
        }
      };
      if (i % 2 == 0) {
        ours();
        base();
      } else {
        base();
        ours();
      }
    }
    const Figures ours = percentiles(ms);
    const Figures apart = percentiles(apart_ms);
    const Figures base = percentiles(base_ms);
    const Figures answer = percentiles(answer_ms);
    if (q.goal != Goal::kNone) goals.push_back({q.name, q.goal, ours.p95, base.p95, answer.p95});
    std::printf("%-66s %10.2f %10.2f %10.2f %10.2f %7.2f %8zu %9lld %10.2f %10.2f %10.2f %10.2f\n", q.name.c_str(),
                ours.p50, ours.p95, base.p50, base.p95, base.p95 > 0 ? ours.p95 / base.p95 : 0.0, items,
                static_cast<long long>(total), apart.p50, apart.p95, answer.p50, answer.p95);
    if (parts) {
      std::vector<double> ocr, audio, accessibility, count_frames, count_audio;
      for (int i = 0; i < runs; ++i) {
        Parts p;
        runtime.block_on(time_parts(db->get(), q.params, &p));
        ocr.push_back(p.ocr);
        audio.push_back(p.audio);
        accessibility.push_back(p.accessibility);
        count_frames.push_back(p.count_frames);
        count_audio.push_back(p.count_audio);
      }
      const auto figure = [](const std::vector<double>& ms) {
        const Figures f = percentiles(ms);
        return fmt::format("{:.2f}/{:.2f}", f.p50, f.p95);
      };
      std::printf("    alone, p50/p95 ms: frames %s, audio %s, accessibility %s; counts: frames %s, audio %s\n",
                  figure(ocr).c_str(), figure(audio).c_str(), figure(accessibility).c_str(),
                  figure(count_frames).c_str(), figure(count_audio).c_str());
    }
    std::fflush(stdout);
  }
  stop = true;
  if (ingesting.valid()) ingesting.join_blocking();

  const std::uint64_t bytes = file_size(db_path) + file_size(db_path + "-wal");
  const double frames = static_cast<double>(summary->frames + ingested.load());
  std::printf("database size: %.1f MB, %.1f MB per 1,000 frames\n", static_cast<double>(bytes) / 1e6,
              frames > 0 ? static_cast<double>(bytes) / 1e6 / frames * 1000.0 : 0.0);
  std::printf("frames ingested during the queries: %llu\n", static_cast<unsigned long long>(ingested.load()));

  // The goals last: a common word's p95 within 2x of its floor's, a rare word's within 1 ms.
  bool met = true;
  for (const GoalFigure& g : goals) {
    const bool ok = g.goal == Goal::kWithinTwice ? g.p95 <= 2 * g.base_p95 : g.p95 <= g.base_p95 + 1;
    met = met && ok;
    std::printf("goal %s: p95 %.2f ms against the floor's %.2f ms, %.2fx, +%.2f ms (goal %s): %s\n", g.name.c_str(),
                g.p95, g.base_p95, g.base_p95 > 0 ? g.p95 / g.base_p95 : 0.0, g.p95 - g.base_p95,
                g.goal == Goal::kWithinTwice ? "within 2x" : "within 1 ms", ok ? "met" : "missed");
    // Beside it, the floor of the answer's own rows and columns read bare: what no plan of
    // ours can go below.
    std::printf("  %s: answer_floor p95 %.2f ms (+%.2f ms over the index-only floor), ours +%.2f ms over it\n",
                g.name.c_str(), g.answer_p95, g.answer_p95 - g.base_p95, g.p95 - g.answer_p95);
  }

  db->reset();
  runtime.shutdown();
  if (temporary) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return met ? 0 : 1;
}
