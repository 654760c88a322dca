// Frames written through the whole opening and write path, then judged from outside by the
// stock sqlite3 shell with our extension loaded: the database and its full-text indexes pass
// SQLite's own checks, and the shell's searches find the frames they should.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/sqlite3_shell.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/write_op.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::db {
namespace {

using namespace std::chrono_literals;

struct FrameText {
  std::string app;
  std::string text;
};

const std::vector<FrameText> kFrames = {
    {"WeChat", "今天下午三点在会议室开会讨论预算"},
    {"Firefox", "Quarterly budget review meeting notes"},
    {"Terminal", "cargo build --release finished in 12.3s"},
    {"微信", "北京天安门广场 travel photos"},
};

std::string ocr_words_json(const std::string& text) {
  // One OCR word per space-separated piece, with the fields the frame write reads.
  std::string json = "[";
  std::size_t start = 0;
  int n = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      if (n > 0) json += ",";
      json += R"({"block_num":"1","conf":"95.0","page_num":"1","left":")" + std::to_string(10 * n) +
              R"(","height":"12","level":"5","text":")" + text.substr(start, end - start) +
              R"(","par_num":"1","top":"20","word_num":")" + std::to_string(n + 1) +
              R"(","width":"40","line_num":"1"})";
      ++n;
    }
    start = end + 1;
  }
  return json + "]";
}

TEST(StoredFramesTest, QueueWrittenDatabasePassesTheShellsChecksAndIsSearchable) {
#ifdef GLIMMERBOX_SANITIZED_BUILD
  GTEST_SKIP() << "an instrumented extension cannot load into the uninstrumented shell";
#endif
  GLIMMERBOX_REQUIRE_TOOL("sqlite3");
  test::TempDir dir;
  const auto database = dir.path() / "db.sqlite";
  {
    base::Runtime runtime(base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
    auto opened = runtime.block_on(DatabaseManager::create(database.string()));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    auto db = *opened;
    for (std::size_t i = 0; i < kFrames.size(); ++i) {
      WriteOp::InsertSnapshotFrame frame;
      frame.timestamp = base::now_utc();
      frame.snapshot_path = (dir.path() / ("frame" + std::to_string(i) + ".jpg")).string();
      frame.device_name = "monitor_1";
      frame.app_name = kFrames[i].app;
      frame.window_name = kFrames[i].app + " window";
      frame.ocr_text = kFrames[i].text;
      frame.ocr_text_json = ocr_words_json(kFrames[i].text);
      frame.ocr_engine = "Tesseract";
      frame.text_source = "ocr";
      frame.full_text = kFrames[i].text;
      auto written = runtime.block_on(db->write_queue.submit(std::move(frame)));
      ASSERT_TRUE(written.has_value()) << written.error().message;
    }
  }  // every handle dropped: the queue has flushed and the pools are closed

  const std::string script = std::string(".load ") + GLIMMERBOX_SQLITE_EXT_PATH + R"sql(
PRAGMA integrity_check;
INSERT INTO frames_fts(frames_fts, rank) VALUES ('integrity-check', 1);
INSERT INTO elements_fts(elements_fts, rank) VALUES ('integrity-check', 1);
SELECT 'fts-rows', (SELECT COUNT(*) FROM frames_fts) = (SELECT COUNT(*) FROM frames WHERE full_text != '');
)sql";
  auto checked = test::run_sqlite3_script(database, script);
  EXPECT_TRUE(checked.status.success()) << checked.status.describe() << ": " << checked.err;
  EXPECT_EQ(checked.out, "ok\nfts-rows|1\n") << checked.err;

  struct Case {
    std::string query;
    std::vector<std::string> apps;  // frames expected, by app, in id order
  };
  const std::vector<Case> cases = {
      {"会议", {"WeChat"}},            // Chinese characters as a phrase
      {"huiyi", {"WeChat"}},           // their pinyin
      {"tiananmen", {"微信"}},
      {"budget", {"Firefox"}},         // Latin, case-folded
      {"BUDGET review", {"Firefox"}},  // every word required
      {"relea*", {"Terminal"}},        // prefix
      {"预算", {"WeChat"}},
      {"photos 北京", {"微信"}},       // mixed scripts
      {"missing", {}},
      {"\"unbalanced", {}},            // hostile text is words, never an FTS5 error
  };
  for (const Case& c : cases) {
    std::string quoted = c.query;
    for (std::size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 2) quoted.insert(at, "'");
    auto found = test::run_sqlite3_script(database, std::string(".load ") + GLIMMERBOX_SQLITE_EXT_PATH +
                                         "\nSELECT f.app_name FROM frames_fts JOIN frames f ON f.id = frames_fts.id "
                                         "WHERE frames_fts MATCH (SELECT simple_query('" + quoted +
                                         "')) ORDER BY f.id;\n");
    std::string expected;
    for (const auto& app : c.apps) expected += app + "\n";
    EXPECT_TRUE(found.status.success()) << c.query << ": " << found.err;
    EXPECT_EQ(found.out, expected) << "query: " << c.query;
  }
}

}  // namespace
}  // namespace glimmerbox::db
