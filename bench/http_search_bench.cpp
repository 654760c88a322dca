// Latency of GET /search through the whole HTTP stack (loopback TCP, the engine's listener,
// request layers, router, query-string reader, search body, JSON writer), against the direct
// search in the same run: search() and count_search_results() started together on the same
// database, which is what the endpoint adds HTTP and JSON around.
//
// The engine's router and HTTP server run in this process on a free loopback port; a client
// on the main thread sends one request at a time over one keep-alive connection. Per query:
//   - direct: search + count, as search_bench measures it;
//   - cold: GET /search with the answer cache switched off, so every request queries;
//   - warm: GET /search answered from the cache (the same request repeated within a minute).
// The queries are those of search_bench (rare word, common word, two words, application
// filter, common word within one day, Chinese word, pinyin), content type all, 20 items.
// Printed: p50 and p95 of each, the cold/direct ratio at p50 and p95, and the answer size.
//
// Usage: bench_http_search_bench --db DIR [--runs N] [--utc]. --utc asks for UTC answers, which
// skips the server's local-time layer (it parses and rewrites every JSON answer). DIR (or GLIMMERBOX_BENCH_DB) is a folder
// made by generate_db; the engine opens it and may write to it (migrations, WAL): give it a
// COPY of a shared recording. Without one, a small recording is generated into a private
// temporary folder and removed afterwards. GLIMMERBOX_BENCH_LOG sets the log filter.

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/search.h"
#include "glimmerbox/engine/routes/search_cache.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/http_server.h"
#include "glimmerbox/synthetic/generator.h"
#include "support/latency.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_client.h"

namespace gb = glimmerbox;
using Clock = std::chrono::steady_clock;
using gb::base::Result;
using gb::base::Task;

namespace {

struct Query {
  std::string name;
  gb::db::SearchParams params;  // for the direct call
  std::string target;           // the same search as a request target
};

using glimmerbox::bench::Figures;
using glimmerbox::bench::percentiles;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "http_search_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::vector<Query> queries(const gb::synthetic::GeneratedSummary& summary) {
  const auto& w = summary.words;
  const auto end = *gb::base::parse_rfc3339(summary.end);
  std::vector<Query> out;
  auto text = [](std::string name, const std::string& query) {
    Query q{std::move(name), {}, "/search?limit=20&q=" + encode(query)};
    q.params.query = query;
    return q;
  };
  out.push_back(text(fmt::format("rare word \"{}\"", w.rare_word), w.rare_word));
  out.push_back(text(fmt::format("common word \"{}\"", w.common_word), w.common_word));
  out.push_back(text(fmt::format("two words \"{}\"", w.phrase), w.phrase));
  Query app{fmt::format("app filter \"{}\"", w.app_name), {}, "/search?limit=20&app_name=" + encode(w.app_name)};
  app.params.app_name = w.app_name;
  out.push_back(std::move(app));
  Query day = text(fmt::format("common word \"{}\", last day", w.common_word), w.common_word);
  day.params.start_time = end - std::chrono::days(1);
  day.params.end_time = end;
  day.target += "&start_time=" + encode(gb::base::format_rfc3339(*day.params.start_time)) +
                "&end_time=" + encode(gb::base::format_rfc3339(end));
  out.push_back(std::move(day));
  out.push_back(text(fmt::format("chinese word \"{}\"", w.chinese_word), w.chinese_word));
  out.push_back(text(fmt::format("pinyin \"{}\"", w.pinyin), w.pinyin));
  for (auto& q : out) {
    q.params.limit = 20;
    // The route leaves out the recorder's own windows in its SQL; the direct call must too, or
    // the two sides would not run the same query.
    q.params.without_own_windows = true;
    q.params.with_ocr_words = false;
  }
  return out;
}

// search + count started together, as the endpoint runs them; milliseconds.
Task<double> direct_search(gb::db::DatabaseManager* db, gb::db::SearchParams params) {
  const auto started = Clock::now();
  auto count_task = [](gb::db::DatabaseManager* d, gb::db::SearchParams p) -> Task<void> {
    auto t = gb::db::count_search_results(*d, std::move(p));
    auto r = co_await std::move(t);
    if (!r) die("count: " + r.error().message);
  }(db, params);
  auto handle = gb::base::Runtime::current()->spawn(std::move(count_task), "bench count");
  auto search = gb::db::search(*db, std::move(params));
  auto found = co_await std::move(search);
  auto joined = handle.join();
  co_await std::move(joined);
  if (!found) die("search: " + found.error().message);
  co_return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// Milliseconds for one GET over the keep-alive connection, the body size in `bytes`; anything but
// 200 ends the run.
double timed_get(gb::test::LoopbackHttpConnection& client, const std::string& target, std::size_t* bytes) {
  const auto started = Clock::now();
  const gb::test::HttpReply reply = client.get(target);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (reply.status != 200) die(target + ": " + std::to_string(reply.status) + " " + reply.body);
  *bytes = reply.body.size();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::getenv("GLIMMERBOX_BENCH_DB") ? std::getenv("GLIMMERBOX_BENCH_DB") : "";
  int runs = 40;
  bool utc = false;  // answers as the handler writes them, past the local-time rewriting layer
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--db" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--utc") {
      utc = true;
    }
  }
  gb::base::LogConfig log_config;
  log_config.filter = std::getenv("GLIMMERBOX_BENCH_LOG") ? std::getenv("GLIMMERBOX_BENCH_LOG") : "warn";
  if (!gb::base::init_logging(log_config)) die("logging");

  bool temporary = false;
  if (dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "gb-http-search-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    dir = pattern;
    temporary = true;
  }
  const std::string db_path = (std::filesystem::path(dir) / "db.sqlite").string();

  gb::base::Runtime runtime;
  auto db = runtime.block_on(
      [](std::string path) -> Task<Result<std::shared_ptr<gb::db::DatabaseManager>>> {
        auto task = gb::db::DatabaseManager::create(std::move(path));
        co_return co_await std::move(task);
      }(db_path));
  if (!db) die("open " + db_path + ": " + db.error().message);

  std::optional<gb::synthetic::GeneratedSummary> summary;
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

  auto engine = gb::test::start_engine_server(runtime, dir, *db);
  if (!engine) die(engine.error().message);
  gb::test::LoopbackHttpConnection client(engine->http->port());
  const auto cache = engine->api.state->search_cache;

  std::printf("database: %s (%llu frames, %llu transcriptions)\n", dir.c_str(),
              static_cast<unsigned long long>(summary->frames),
              static_cast<unsigned long long>(summary->transcriptions));
  std::printf("runs per query: %d, cores: %u\n", runs, std::thread::hardware_concurrency());
  std::printf("%-40s %9s %9s %9s %9s %7s %7s %9s %9s %8s\n", "query", "direct50", "direct95", "cold50", "cold95",
              "ratio50", "ratio95", "warm50", "warm95", "bytes");
  for (Query q : queries(*summary)) {
    if (utc) q.target += "&timezone=utc";
    std::vector<double> direct, cold, warm;
    std::size_t bytes = 0;
    engine->api.state->search_cache = nullptr;  // every request queries the database
    for (int i = 0; i < runs + 2; ++i) {
      const double d = runtime.block_on(direct_search(db->get(), q.params));
      const double c = timed_get(client, q.target, &bytes);
      if (i < 2) continue;  // the first two warm the page cache
      direct.push_back(d);
      cold.push_back(c);
    }
    engine->api.state->search_cache = cache;
    timed_get(client, q.target, &bytes);  // fills the entry
    for (int i = 0; i < runs; ++i) warm.push_back(timed_get(client, q.target, &bytes));
    const Figures d = percentiles(direct), c = percentiles(cold), w = percentiles(warm);
    std::printf("%-40s %9.2f %9.2f %9.2f %9.2f %7.2f %7.2f %9.3f %9.3f %8zu\n", q.name.c_str(), d.p50, d.p95, c.p50,
                c.p95, d.p50 > 0 ? c.p50 / d.p50 : 0.0, d.p95 > 0 ? c.p95 / d.p95 : 0.0, w.p50, w.p95, bytes);
    std::fflush(stdout);
  }

  // Everything holding the database goes before the runtime stops.
  engine->http->stop();
  engine->http.reset();
  engine->api.router = gb::engine::server::Router();
  engine->api.state.reset();
  db->reset();
  runtime.shutdown();
  if (temporary) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return 0;
}
