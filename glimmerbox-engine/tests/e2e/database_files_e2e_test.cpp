// The engine never opens, deletes or hands on a file of its own database because a row or a
// request names it, through the harness: frame rows whose pictures are db.sqlite and its index,
// a video chunk that is the database, an audio chunk and a snapshot that are its log, and
// requests naming them (the frames' pictures and OCR, search with pictures, /add, a media
// validation, a merge, an export, a retranscription, and a range delete that would remove the
// rows' files). Each is refused (where a route passes over what it cannot read, it answers
// without the file), and after each the engine still holds SQLite's locks on db.sqlite and
// db.sqlite-shm: one open() and close() of them in the engine's process drops those locks, and
// the next outside reader then deletes the log the engine writes into. At the end an outside
// sqlite3 read between two writes loses neither, while the engine runs and after it stopped.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/database_hold.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/sqlite3_shell.h"
#include "glimmerbox/test/temp_dir.h"
#include "../support/engine_db.h"
#include "support/harness.h"

namespace glimmerbox::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DatabaseFilesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("sqlite3");
    { EngineHarness first(dir_.path(), {"--disable-vision", "--disable-audio"}); }  // makes the database
    const auto t = [this](std::chrono::seconds ago) { return "'" + base::format_rfc3339(now_ - ago) + "'"; };
    const auto file = [this](const char* name) { return "'" + (dir_.path() / name).string() + "'"; };
    exec_on_engine_db(
        dir_.path(),
        "INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES (1, " + file("db.sqlite") +
        ", 'monitor_1', 1);"
        "INSERT INTO frames (id, snapshot_path, video_chunk_id, offset_index, timestamp, app_name, window_name, "
        "device_name, full_text) VALUES "
        "(1, " + file("db.sqlite") + ", NULL, 0, " + t(120s) + ", 'Notes', 'w', 'monitor_1', 'ledger one'),"
        "(2, " + file("db.sqlite-shm") + ", NULL, 0, " + t(100s) + ", 'Notes', 'w', 'monitor_1', 'ledger two'),"
        "(3, NULL, 1, 0, " + t(80s) + ", 'Notes', 'w', 'monitor_1', 'ledger three'),"
        "(4, " + file("db.sqlite-wal") + ", NULL, 0, " + t(60s) + ", 'Notes', 'w', 'monitor_1', 'ledger four');"
        "INSERT INTO ocr_text (frame_id, text) SELECT id, full_text FROM frames;"
        "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, " + file("db.sqlite-wal") + ", " + t(90s) + ");"
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
        "is_input_device, start_time, end_time) VALUES (1, 0, " + t(90s) + ", 'ledger words', 'mic', 1, 0.0, 2.0);");
    // A speech engine the retranscription can build; it is never reached.
    harness_.emplace(dir_.path(), std::vector<std::string>{"--disable-vision", "--disable-audio", "--audio-engine",
                                                           "openai-compatible", "--openai-compatible-endpoint",
                                                           stt_.url("")});
  }

  HttpReply call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    harness_->drain();  // its log, so that it never waits on a full pipe
    if (body.is_null()) return http_request(harness_->port(), method, target);
    return http_request(harness_->port(), method, target, body.dump(), {{"content-type", "application/json"}});
  }
  void expect_held(const std::string& step) {
    const DatabaseHold hold = database_hold(harness_->child().pid(), db_);
    EXPECT_TRUE(hold.intact()) << "after " << step << ": " << hold.describe();
  }
  std::string outside(const std::string& sql) {
    const base::ProcessOutput out = run_sqlite3_script(db_, sql + "\n");
    EXPECT_TRUE(out.status.success()) << out.err;
    return out.out;
  }
  std::string path_of(const char* name) const { return (dir_.path() / name).string(); }

  TempDir dir_{"gb-database-files"};
  fs::path db_ = dir_.path() / "db.sqlite";
  base::Timestamp now_ = std::chrono::floor<std::chrono::seconds>(base::now_utc());
  LoopbackHttpServer stt_{[](const ReceivedRequest&, LoopbackHttpServer::Connection& c) {
    c.respond(500, "not expected");
  }};
  std::optional<EngineHarness> harness_;
};

TEST_F(DatabaseFilesE2e, RowsAndRequestsNamingTheDatabaseFilesAreRefusedAndTheEngineKeepsItsLocks) {
  expect_held("the start");
  // The base64 of "SQLite format 3", the first bytes of db.sqlite: no answer may hold them.
  const std::string database_bytes = "U1FMaXRlIGZvcm1hdCAz";
  struct Step {
    std::string method;
    std::string target;
    Json body;
    unsigned status;      // 0: any refusal (4xx or 5xx)
    std::string refusal;  // the words the answer gives, when the route names its reason
  };
  const Json add = {{"device_name", "cam"},
                    {"content", {{"content_type", "frames"}, {"data", {{{"file_path", path_of("db.sqlite")}}}}}}};
  const std::vector<Step> steps = {
      {"GET", "/frames/1", nullptr, 0, "media path is a file of the database: " + path_of("db.sqlite")},
      {"GET", "/frames/2", nullptr, 0, "media path is a file of the database: " + path_of("db.sqlite-shm")},
      {"GET", "/frames/3", nullptr, 0, "media path is a file of the database: " + path_of("db.sqlite")},
      {"POST", "/frames/1/ocr", Json::object(), 0, "media path is a file of the database"},
      {"POST", "/frames/3/ocr", Json::object(), 0, "media path is a file of the database"},
      {"POST", "/add", add, 403, "media path is a file of the database"},
      {"GET", "/experimental/validate/media?file_path=" + path_of("db.sqlite-shm"), nullptr, 417,
       "media path is a file of the database"},
      {"POST", "/experimental/frames/merge", {{"video_paths", {path_of("db.sqlite"), path_of("db.sqlite-shm")}}}, 403,
       "media path is a file of the database"},
      {"POST", "/frames/export", {{"frame_ids", {1, 2, 3}}}, 400, "No valid frames could be extracted"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method + " " + step.target);
    const HttpReply reply = call(step.method, step.target, step.body);
    if (step.status != 0) {
      EXPECT_EQ(reply.status, step.status) << reply.body;
    } else {
      EXPECT_GE(reply.status, 400u) << reply.body;
    }
    if (!step.refusal.empty()) {
      EXPECT_NE(reply.body.find(step.refusal), std::string::npos) << reply.body;
    }
    EXPECT_EQ(reply.body.find("SQLite format"), std::string::npos);
    EXPECT_EQ(reply.body.find(database_bytes), std::string::npos);
    expect_held(step.method + " " + step.target);
  }

  // Routes that pass over a file they cannot read answer without it.
  const HttpReply searched = call("GET", "/search?q=ledger&content_type=ocr&include_frames=true&limit=10");
  ASSERT_EQ(searched.status, 200u) << searched.body;
  EXPECT_EQ(Json::parse(searched.body)["data"].size(), 4u) << searched.body;
  EXPECT_EQ(searched.body.find(database_bytes), std::string::npos);
  expect_held("a search with pictures");
  const HttpReply retranscribed = call("POST", "/audio/retranscribe", {{"audio_chunk_ids", {1}}});
  ASSERT_EQ(retranscribed.status, 200u) << retranscribed.body;
  EXPECT_EQ(Json::parse(retranscribed.body)["chunks_processed"], 0) << retranscribed.body;
  expect_held("a retranscription of the chunk that names the log");

  // The rows go; the files they named are the database's and stay.
  const HttpReply deleted = call("POST", "/data/delete-range", {{"start", base::format_rfc3339(now_ - 95s)},
                                                                {"end", base::format_rfc3339(now_ - 55s)}});
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  const Json removed = Json::parse(deleted.body);
  EXPECT_EQ(removed["frames_deleted"], 2) << deleted.body;
  EXPECT_EQ(removed["video_files_deleted"], 0) << deleted.body;
  EXPECT_EQ(removed["audio_files_deleted"], 0) << deleted.body;
  for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"}) {
    EXPECT_TRUE(fs::exists(dir_.path() / name)) << name;
  }
  expect_held("a range delete of rows naming the database's files");

  // An outside reader between two writes costs the engine neither.
  const HttpReply first = call("POST", "/memories", {{"content", "written before the outside read"}});
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(outside("SELECT count(*) FROM memories;"), "1\n");
  expect_held("the outside read");
  const HttpReply second = call("POST", "/memories", {{"content", "written after the outside read"}});
  ASSERT_EQ(second.status, 200u) << second.body;
  const std::string both = "written before the outside read\nwritten after the outside read\n";
  EXPECT_EQ(outside("SELECT content FROM memories ORDER BY id;"), both);
  EXPECT_TRUE(harness_->stop());
  EXPECT_EQ(outside("SELECT content FROM memories ORDER BY id;"), both) << "what the stopped engine left";
}

}  // namespace
}  // namespace glimmerbox::test
