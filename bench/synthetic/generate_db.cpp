// generate_db: builds a synthetic recording database for benchmarks, through the program's own
// write path.
//
// Usage: generate_db --out DIR [--days N] [--frames N] [--transcriptions N] [--chinese-share X]
//                    [--seed N] [--ui-events N] [--memories N] [--meetings N]
//        generate_db --migrate DIR
//        generate_db --out DIR --seeded-day FRAMES [--snapshots N] [--transcriptions N] [--seed N]
// The third form writes a day that ends now, with its media in DIR/data (seeded_day.h), and
// prints its summary (the newest frame's id and a word of its text) instead.
// DIR receives db.sqlite (with its dictionary folder) and synthetic.json, the summary that the
// benchmarks read to build their queries. DIR must not hold a database yet, except for the
// third form, which adds its day to the one there. Progress goes to
// standard error, the summary to standard output. GLIMMERBOX_BENCH_LOG sets the log filter
// (default "warn"; "glimmerbox_db::write_queue=info" shows each batch).
// --migrate opens the database already in DIR the way the engine does, which brings one made
// by an earlier version to the current schema, and writes nothing else.

#include <stdio.h>

#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/synthetic/generator.h"
#include "glimmerbox/synthetic/seeded_day.h"

namespace gb = glimmerbox;

namespace {

int usage(std::string_view problem) {
  std::cerr << "generate_db: " << problem << "\n"
            << "usage: generate_db --out DIR [--days N] [--frames N] [--transcriptions N] [--chinese-share X]\n"
            << "                   [--seed N] [--ui-events N] [--memories N] [--meetings N]\n"
            << "       generate_db --migrate DIR\n"
            << "       generate_db --out DIR --seeded-day FRAMES [--snapshots N] [--transcriptions N] [--seed N]\n";
  return 2;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

int migrate_existing(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return usage(path.string() + " does not exist");
  gb::base::LogConfig log_config;
  log_config.filter = "warn";
  if (auto logging = gb::base::init_logging(log_config); !logging) return usage(logging.error().message);
  gb::base::Runtime runtime(gb::base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  auto opened = runtime.block_on([](std::string p) -> gb::base::Task<gb::base::Result<void>> {
    auto opening = gb::db::DatabaseManager::create(p);
    auto db = co_await std::move(opening);
    if (!db) co_return gb::base::fail(db.error());
    co_return gb::base::Result<void>{};
  }(path.string()));
  runtime.shutdown();
  if (!opened) {
    std::cerr << "generate_db: " << opened.error().message << "\n";
    return 1;
  }
  return 0;
}

int seed_day(gb::base::Runtime& runtime, const std::string& out, std::uint64_t frames, std::uint64_t snapshots,
             std::uint64_t transcriptions, std::uint64_t seed) {
  gb::synthetic::SeededDayOptions o;
  o.frames = frames;
  o.snapshots = snapshots;
  o.transcriptions = transcriptions;
  o.content.seed = seed;
  o.media_dir = std::filesystem::absolute(std::filesystem::path(out) / "data");
  o.end = gb::base::now_utc() - std::chrono::seconds(2);
  o.day_start_offset = gb::synthetic::since_local_midnight(o.end);
  auto summary = runtime.block_on([](std::string path, gb::synthetic::SeededDayOptions opts)
                                      -> gb::base::Task<gb::base::Result<gb::synthetic::SeededDaySummary>> {
    auto opened = gb::db::DatabaseManager::create(path);
    auto db = co_await std::move(opened);
    if (!db) co_return gb::base::fail(db.error());
    auto task = gb::synthetic::generate_seeded_day(**db, std::move(opts));
    co_return co_await std::move(task);
  }((std::filesystem::path(out) / "db.sqlite").string(), std::move(o)));
  runtime.shutdown();
  if (!summary) {
    std::cerr << "generate_db: " << summary.error().message << "\n";
    return 1;
  }
  std::cout << gb::base::dump_json(gb::base::write_json(*summary), 2) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gb::synthetic::GeneratorOptions options;
  std::string out;
  std::string migrate;
  std::uint64_t seeded_frames = 0;
  std::uint64_t seeded_snapshots = 300;
  bool transcriptions_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage(std::string("missing value after ") + std::string(flag));
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--out") {
      out = value;
    } else if (flag == "--migrate") {
      migrate = value;
    } else if (flag == "--days") {
      ok = parse_number(value, options.days) && options.days > 0;
    } else if (flag == "--frames") {
      ok = parse_number(value, options.frames);
    } else if (flag == "--transcriptions") {
      ok = parse_number(value, options.transcriptions);
      transcriptions_given = true;
    } else if (flag == "--seeded-day") {
      ok = parse_number(value, seeded_frames) && seeded_frames > 0;
    } else if (flag == "--snapshots") {
      ok = parse_number(value, seeded_snapshots);
    } else if (flag == "--chinese-share") {
      ok = parse_number(value, options.content.chinese_share) && options.content.chinese_share >= 0 &&
           options.content.chinese_share <= 1;
    } else if (flag == "--seed") {
      ok = parse_number(value, options.content.seed);
    } else if (flag == "--ui-events") {
      ok = parse_number(value, options.ui_events);
    } else if (flag == "--memories") {
      ok = parse_number(value, options.memories);
    } else if (flag == "--meetings") {
      ok = parse_number(value, options.meetings);
    } else {
      return usage(std::string("unknown option ") + std::string(flag));
    }
    if (!ok) return usage(std::string("bad value for ") + std::string(flag) + ": " + std::string(value));
  }
  if (!migrate.empty()) {
    if (!out.empty()) return usage("--migrate takes no --out");
    return migrate_existing(std::filesystem::path(migrate) / "db.sqlite");
  }
  if (out.empty()) return usage("--out is required");
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  // A seeded day may join a database already there (a long synthetic recording with one day of
  // real media, as the interface benchmarks want); a generated recording needs a fresh one.
  if (seeded_frames == 0 && std::filesystem::exists(std::filesystem::path(out) / "db.sqlite")) {
    return usage(out + " already holds a database");
  }
  options.progress = [](std::string_view line) { std::cerr << line << std::endl; };
  gb::base::LogConfig log_config;
  const char* filter = std::getenv("GLIMMERBOX_BENCH_LOG");
  log_config.filter = filter ? filter : "warn";
  if (auto logging = gb::base::init_logging(log_config); !logging) return usage(logging.error().message);

  // One worker thread: requests then reach the write queue in the order they are made, so the
  // row ids are the same on every run with the same seed.
  gb::base::Runtime runtime(gb::base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 4});
  if (seeded_frames > 0) return seed_day(runtime, out, seeded_frames, seeded_snapshots,
                                         transcriptions_given ? options.transcriptions : 40, options.content.seed);
  auto summary = runtime.block_on([](std::string path, gb::synthetic::GeneratorOptions o)
                                      -> gb::base::Task<gb::base::Result<gb::synthetic::GeneratedSummary>> {
    auto opened = gb::db::DatabaseManager::create(path);
    auto db = co_await std::move(opened);
    if (!db) co_return gb::base::fail(db.error());
    auto task = gb::synthetic::generate(**db, std::move(o));
    co_return co_await std::move(task);
  }((std::filesystem::path(out) / "db.sqlite").string(), std::move(options)));
  runtime.shutdown();
  if (!summary) {
    std::cerr << "generate_db: " << summary.error().message << "\n";
    return 1;
  }
  if (auto written = gb::synthetic::write_summary(out, *summary); !written) {
    std::cerr << "generate_db: " << written.error().message << "\n";
    return 1;
  }
  std::cout << gb::base::dump_json(gb::base::write_json(*summary), 2) << std::endl;
  return 0;
}
