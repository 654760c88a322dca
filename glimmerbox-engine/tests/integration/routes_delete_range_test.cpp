// POST /data/delete-range end to end on a real data folder: every row of the range is gone
// from its table and from the full-text indexes (read back by the stock sqlite3 shell with
// the project's extensions), the media files that only the deleted rows used are removed from
// disk after the commit, whatever their archive state, and files the rows name outside the
// data folder (directly or through a symbolic link) are left alone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/engine/routes/data_routes.h"
#include "glimmerbox/test/route_fixture.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::routes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kIn = "2025-01-01T10:30:00+00:00";
constexpr const char* kOut = "2025-01-01T12:00:00+00:00";

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "media";
}

class DeleteRangeTest : public test::RouteTest {
 protected:
  void SetUp() override {
    test::RouteTest::SetUp();
    if (HasFatalFailure()) return;
    GLIMMERBOX_REQUIRE_TOOL("sqlite3");
    serve(register_data_routes);
  }
  fs::path media(const std::string& name) { return dir_ / "media" / name; }

  void frame(int id, int chunk, const char* ts, const std::string& word, const std::string& snapshot = "") {
    exec("INSERT INTO frames (id, video_chunk_id, timestamp, full_text, snapshot_path) VALUES (" + std::to_string(id) +
         ", " + (chunk ? std::to_string(chunk) : "NULL") + ", '" + ts + "', '" + word + "', " +
         (snapshot.empty() ? "NULL" : "'" + snapshot + "'") + ")");
    exec("INSERT INTO ocr_text (frame_id, text) VALUES (" + std::to_string(id) + ", '" + word + "')");
    exec("INSERT INTO elements (frame_id, source, role, text) VALUES (" + std::to_string(id) + ", 'ocr', 'line', '" +
         word + "')");
  }
  void transcript(int chunk, const char* ts, const std::string& word) {
    exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) VALUES (" +
         std::to_string(chunk) + ", 0, '" + ts + "', '" + word + "')");
  }

  // Runs `sql` in the stock sqlite3 shell with the vector and tokenizer extensions loaded.
  std::string shell(const std::string& sql) {
    base::ProcessOptions options;
    options.program = "sqlite3";
    options.args = {"-cmd", std::string(".load ") + GLIMMERBOX_SQLITE_VEC_PATH, "-cmd",
                    std::string(".load ") + GLIMMERBOX_SQLITE_EXT_PATH, (dir_ / "db.sqlite").string(), sql};
    auto out = base::run_process(options, 30s);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    if (!out) return "<error>";
    EXPECT_TRUE(out->status.success()) << out->err;
    return out->out;
  }

  test::TempDir outside_{"gb-outside"};
};

TEST_F(DeleteRangeTest, RangeLeavesNoRowIndexEntryOrOwnMediaFile) {
  const fs::path victim = outside_.path() / "victim.mp4";
  const fs::path linked_victim = outside_.path() / "linked.mp4";
  touch(victim);
  touch(linked_victim);
  touch(media("in.mp4"));
  touch(media("archived.mp4"));
  touch(media("straddles.mp4"));
  touch(media("snap.jpg"));
  touch(media("kept-snap.jpg"));
  touch(media("a-in.mp4"));
  touch(media("a-straddles.mp4"));
  fs::create_symlink(linked_victim, media("link.mp4"));

  exec("INSERT INTO video_chunks (id, file_path, cloud_blob_id) VALUES "
       "(1, '" + media("in.mp4").string() + "', NULL), (2, '" + media("archived.mp4").string() + "', 'blob'), "
       "(3, '" + media("straddles.mp4").string() + "', NULL), (4, '" + victim.string() + "', NULL), "
       "(5, '" + media("link.mp4").string() + "', NULL), (6, 'cloud://elsewhere', NULL)");
  frame(1, 1, kIn, "alphaword");
  frame(2, 2, "2025-01-01T10:00:00+00:00", "bravoword");  // on the start bound
  frame(3, 3, kIn, "charlieword");
  frame(4, 3, kOut, "keepword");
  frame(5, 4, kIn, "deltaword");
  frame(6, 5, "2025-01-01T11:00:00+00:00", "echoword");  // on the end bound
  frame(7, 6, kIn, "foxword");
  frame(8, 0, kIn, "golfword", media("snap.jpg").string());
  frame(9, 0, kOut, "keepsnap", media("kept-snap.jpg").string());

  exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '" + media("a-in.mp4").string() +
       "', '" + kIn + "'), (2, '" + media("a-straddles.mp4").string() + "', '" + kIn + "'), (3, '" +
       media("a-missing.mp4").string() + "', '" + kIn + "'), (4, 'cloud://a', '" + kIn + "')");
  transcript(1, kIn, "hotelword");
  transcript(2, kIn, "indiaword");
  transcript(2, kOut, "keepaudio");
  transcript(3, kIn, "julietword");
  transcript(4, kIn, "kiloword");
  exec(std::string("INSERT INTO ui_events (timestamp, event_type, text_content) VALUES ('") + kIn +
       "', 'key', 'limaword'), ('" + kOut + "', 'key', 'keepevent')");

  auto response = call("POST", "/data/delete-range", R"({"start":"2025-01-01T10:00:00Z","end":"2025-01-01T11:00:00Z"})");
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(response.body,
            R"({"frames_deleted":7,"ocr_deleted":7,"audio_transcriptions_deleted":4,"audio_chunks_deleted":3,)"
            R"("video_chunks_deleted":5,"accessibility_deleted":0,"ui_events_deleted":1,"video_files_deleted":2,)"
            R"("audio_files_deleted":1})");

  // Rows: nothing of the range is left in any table.
  EXPECT_EQ(shell("SELECT (SELECT COUNT(*) FROM frames WHERE timestamp BETWEEN '2025-01-01T10:00:00+00:00' AND "
                  "'2025-01-01T11:00:00+00:00') || ',' || (SELECT COUNT(*) FROM audio_transcriptions WHERE timestamp "
                  "BETWEEN '2025-01-01T10:00:00+00:00' AND '2025-01-01T11:00:00+00:00') || ',' || (SELECT COUNT(*) "
                  "FROM ui_events WHERE timestamp BETWEEN '2025-01-01T10:00:00+00:00' AND '2025-01-01T11:00:00+00:00')"
                  " || ',' || (SELECT COUNT(*) FROM ocr_text WHERE frame_id NOT IN (4, 9)) || ',' || (SELECT COUNT(*) "
                  "FROM elements WHERE frame_id NOT IN (4, 9)) || ',' || (SELECT group_concat(id) FROM (SELECT id "
                  "FROM video_chunks ORDER BY id)) || ',' || (SELECT group_concat(id) FROM audio_chunks);"),
            "0,0,0,0,0,3,2\n");
  // Full-text indexes: no word of a deleted row is found; the kept rows still are.
  std::string gone;
  for (const char* word : {"alphaword", "bravoword", "charlieword", "deltaword", "echoword", "foxword", "golfword"}) {
    gone += std::string("(SELECT COUNT(*) FROM frames_fts WHERE frames_fts MATCH '") + word +
            "') + (SELECT COUNT(*) FROM elements_fts WHERE elements_fts MATCH '" + word + "') + ";
  }
  for (const char* word : {"hotelword", "indiaword", "julietword", "kiloword"}) {
    gone += std::string("(SELECT COUNT(*) FROM audio_transcriptions_fts WHERE audio_transcriptions_fts MATCH '") +
            word + "') + ";
  }
  gone += "(SELECT COUNT(*) FROM ui_events_fts WHERE ui_events_fts MATCH 'limaword')";
  EXPECT_EQ(shell("SELECT " + gone + ";"), "0\n");
  EXPECT_EQ(shell("SELECT (SELECT COUNT(*) FROM frames_fts WHERE frames_fts MATCH 'keepword') || ',' || "
                  "(SELECT COUNT(*) FROM audio_transcriptions_fts WHERE audio_transcriptions_fts MATCH 'keepaudio') || "
                  "',' || (SELECT COUNT(*) FROM ui_events_fts WHERE ui_events_fts MATCH 'keepevent');"),
            "1,1,1\n");
  EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok\n");

  // Files: those only the deleted rows used are gone, archived or not; the rest stay.
  EXPECT_FALSE(fs::exists(media("in.mp4")));
  EXPECT_FALSE(fs::exists(media("archived.mp4")));
  EXPECT_FALSE(fs::exists(media("snap.jpg")));
  EXPECT_FALSE(fs::exists(media("a-in.mp4")));
  EXPECT_TRUE(fs::exists(media("straddles.mp4")));
  EXPECT_TRUE(fs::exists(media("kept-snap.jpg")));
  EXPECT_TRUE(fs::exists(media("a-straddles.mp4")));
  // Paths leading out of the data folder are never deleted.
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(linked_victim));
  EXPECT_TRUE(fs::is_symlink(media("link.mp4")));
}

}  // namespace
}  // namespace glimmerbox::engine::routes
