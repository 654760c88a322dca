// Migrations that only change how the recording is stored (indexes, full-text index options)
// must not change any answer. A recording is written through the real write path while the
// database is still at the schema of an earlier build; the search, element and activity
// routes answer the same before and after it opens under this build and migrates.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/extensions.h"
#include "glimmerbox/db/migrator.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/router.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/synthetic/generator.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::routes {
namespace {

// The last migration of the build before the element-index migration.
constexpr std::int64_t kEarlierBuildLast = 20260401000001;

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using RawDb = std::unique_ptr<sqlite3, SqliteCloser>;

RawDb open_raw(const std::string& path) {
  auto registered = db::register_auto_extensions();
  EXPECT_TRUE(registered.has_value()) << registered.error().message;
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  RawDb db(raw);
  // The engine's own connections to the file may still be closing (a final checkpoint).
  sqlite3_busy_timeout(raw, 10000);
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr),
            SQLITE_OK);
  return db;
}

std::string scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out = "<no row>";
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement, 0);
    out = text ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(statement);
  return out;
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
}

class AnswersAcrossUpgradeTest : public ::testing::Test {
 protected:
  std::string path() const { return (folder_.path() / "db.sqlite").string(); }

  // The earlier build's schema: its migrations applied, the later ones recorded as done so that
  // opening the database now runs none of them until forget_later_migrations().
  void create_earlier_database() {
    RawDb db = open_raw(path());
    const auto all = db::embedded_migrations();
    std::size_t earlier = 0;
    while (earlier < all.size() && all[earlier].version <= kEarlierBuildLast) ++earlier;
    ASSERT_LT(earlier, all.size()) << "no migration after the earlier build";
    auto done = db::run_migrations(db.get(), all.first(earlier));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    // This build's searches read the listing of rows written out of time order, which a later
    // migration adds: it is made here too, so that the answers before are read by the same code.
    // The migration runs again (unchanged by it) once the later ones are forgotten.
    const auto listing = std::find_if(all.begin(), all.end(),
                                      [](const db::Migration& m) { return m.description == "rows out of time order"; });
    ASSERT_NE(listing, all.end());
    exec(db.get(), std::string(listing->sql));
    for (const db::Migration& later : all.subspan(earlier)) {
      sqlite3_stmt* statement = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                                   "INSERT INTO schema_migrations (version, description, success, checksum, "
                                   "execution_time) VALUES (?1, ?2, TRUE, ?3, 0)",
                                   -1, &statement, nullptr),
                SQLITE_OK);
      const auto checksum = db::migration_checksum(later.sql);
      sqlite3_bind_int64(statement, 1, later.version);
      sqlite3_bind_text(statement, 2, later.description.data(), static_cast<int>(later.description.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_blob(statement, 3, checksum.data(), static_cast<int>(checksum.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db.get());
      sqlite3_finalize(statement);
    }
  }

  void forget_later_migrations() {
    RawDb db = open_raw(path());
    exec(db.get(), "DELETE FROM schema_migrations WHERE version > " + std::to_string(kEarlierBuildLast));
  }

  std::shared_ptr<db::DatabaseManager> open() {
    auto opened = runtime_.block_on(db::DatabaseManager::create(path()));
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return opened ? *opened : nullptr;
  }

  // Status and body of each request, answered by the engine's whole API over `database`.
  std::map<std::string, std::string> answers(const std::shared_ptr<db::DatabaseManager>& database,
                                             const std::vector<std::string>& targets) {
    server::EngineServer engine;
    engine.data_dir = folder_.path();
    engine.db = database;
    auto api = runtime_.block_on(server::build_api_router(engine));
    EXPECT_TRUE(api.has_value()) << api.error().message;
    std::map<std::string, std::string> out;
    if (!api) return out;
    for (const std::string& target : targets) {
      server::HttpRequest request = server::HttpRequest::make("GET", target);
      request.headers.set("host", "127.0.0.1:3030");
      const server::HttpResponse response = runtime_.block_on(api->router.handle(request));
      out[target] = std::to_string(response.status) + " " + response.body;
    }
    return out;
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  test::TempDir folder_{"gb-upgrade-answers"};
};

TEST_F(AnswersAcrossUpgradeTest, SearchElementAndActivityRoutesAnswerAsBefore) {
  create_earlier_database();
  if (HasFatalFailure()) return;

  synthetic::GeneratedSummary summary;
  std::vector<std::string> targets;
  std::map<std::string, std::string> before;
  {
    auto database = open();
    ASSERT_NE(database, nullptr);
    synthetic::GeneratorOptions options;
    options.days = 2;
    options.frames = 400;
    options.transcriptions = 40;
    options.speakers = 2;
    options.ui_events = 100;
    options.meetings = 2;
    options.memories = 10;
    options.tagged_frames = 10;
    options.tagged_audio_chunks = 2;
    options.content.seed = 11;
    options.content.chinese_share = 0.2;
    options.in_flight = 16;
    auto generated = runtime_.block_on(synthetic::generate(*database, options));
    ASSERT_TRUE(generated.has_value()) << generated.error().message;
    summary = *generated;
  }

  std::string ocr_frame;
  std::string accessibility_frame;
  {
    RawDb db = open_raw(path());
    // Still the earlier build's storage.
    ASSERT_EQ(scalar(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_elements_source_role_text'"),
              "1");
    ocr_frame = scalar(db.get(), "SELECT MAX(frame_id) FROM ocr_text");
    accessibility_frame = scalar(db.get(), "SELECT MAX(id) FROM frames WHERE text_source = 'accessibility'");
  }

  const synthetic::QueryWords& w = summary.words;
  // The generated span (two days before its fixed end) and its last day.
  const std::string window = "start_time=2025-12-30T00:00:00Z&end_time=2026-01-01T00:00:00Z";
  const std::string last_day = "start_time=2025-12-31T00:00:00Z&end_time=2025-12-31T23:59:59Z";
  targets = {
      "/search?q=" + w.rare_word + "&limit=20",
      "/search?q=" + w.common_word + "&limit=20&offset=20",
      "/search?q=" + w.common_word + "&content_type=ocr&limit=50",
      "/search?q=" + w.chinese_word + "&limit=20",
      "/search?q=" + w.pinyin + "&limit=20",
      "/search?q=" + w.phrase + "&content_type=accessibility&limit=20",
      "/search?app_name=" + w.app_name + "&limit=20&" + last_day,
      "/search?content_type=all&limit=30",
      "/elements",
      "/elements?q=" + w.common_word + "&limit=20",
      "/elements?q=" + w.common_word + "&source=ocr&role=word&limit=20&offset=5",
      "/elements?q=" + w.chinese_word,
      "/elements?q=" + w.pinyin,
      "/elements?source=accessibility&limit=20&offset=10",
      "/elements?role=paragraph&limit=20",
      "/elements?source=ocr&app_name=" + w.app_name + "&" + last_day,
      "/frames/" + ocr_frame + "/elements",
      "/frames/" + ocr_frame + "/elements?source=ocr",
      "/frames/" + accessibility_frame + "/elements?source=accessibility",
      "/activity-summary?" + window,
      "/activity-summary?" + last_day + "&app_name=" + w.app_name,
  };
  {
    auto database = open();
    ASSERT_NE(database, nullptr);
    before = answers(database, targets);
  }
  // Every answer compared carries rows, so an unchanged answer means something.
  for (const auto& [target, answer] : before) {
    ASSERT_TRUE(answer.starts_with("200 ")) << target << ": " << answer.substr(0, 300);
    const auto body = nlohmann::json::parse(answer.substr(4));
    const bool rows = target.starts_with("/activity-summary") ? !body["recent_texts"].empty() : !body["data"].empty();
    EXPECT_TRUE(rows) << target;
  }

  forget_later_migrations();
  auto database = open();
  ASSERT_NE(database, nullptr);
  {
    RawDb db = open_raw(path());
    ASSERT_EQ(scalar(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_elements_source_role_text'"),
              "0");
    exec(db.get(), "INSERT INTO elements_fts (elements_fts) VALUES ('integrity-check')");
  }
  const auto after = answers(database, targets);
  for (const std::string& target : targets) EXPECT_EQ(after.at(target), before.at(target)) << target;
}

}  // namespace
}  // namespace glimmerbox::engine::routes
