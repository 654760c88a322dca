// Two engines, each started by its harness on a data folder of its own, exchange their records
// through the loopback stand-in for the sync service: what one records appears once on the
// other, found by its search like its own records (every kind, with totals that match what is
// listed), a second download adds nothing, and the service's own decryption of every uploaded
// blob matches what the sender stored. Pipe definitions follow through the manifest. A backlog
// of old records uploaded over many cycles while the other engine's download loop runs, with
// the service dying between recording a confirmation and answering it, reaches the other engine
// whole and once, and the service holds each record in one blob.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/text.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/sync/sync_crypto.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "../support/engine_db.h"
#include "support/harness.h"
#include "sync/fake_sync_service.h"

namespace glimmerbox::engine {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string text_of(db::Connection& c, const std::string& sql) {
  auto statement = c.query(sql);
  EXPECT_TRUE(statement) << sql;
  auto value = statement->fetch_one([](const db::Row& row) -> base::Result<std::string> {
    if (row.type(0) == db::ValueType::kInteger) return std::to_string(*row.get<std::int64_t>(0));
    if (row.type(0) == db::ValueType::kNull) return std::string("NULL");
    return row.get<std::string>(0);
  });
  EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().message);
  return value ? *value : "";
}

Json post(const test::EngineHarness& engine, const std::string& path, const Json& body, unsigned expected = 200) {
  auto reply = test::http_request(engine.port(), "POST", path, body.is_null() ? "" : body.dump(),
                                  {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply.status, expected) << path << ": " << reply.body;
  return Json::parse(reply.body, nullptr, false);
}

Json status(const test::EngineHarness& engine) {
  return Json::parse(test::http_request(engine.port(), "GET", "/sync/status").body);
}

// One search of an engine: its items' types, each item once, and a total equal to the number
// listed (the whole answer fits one page).
struct Found {
  std::vector<std::string> types;
  std::vector<Json> contents;
};
Found search_all_of(const test::EngineHarness& engine, const std::string& word, const std::string& type) {
  const auto reply = test::http_request(engine.port(), "GET", "/search?q=" + word + "&content_type=" + type + "&limit=50");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  const Json answer = Json::parse(reply.body, nullptr, false);
  Found found;
  if (!answer.is_object()) return found;
  for (const Json& item : answer["data"]) {
    found.types.push_back(item["type"]);
    found.contents.push_back(item["content"]);
  }
  EXPECT_EQ(answer["pagination"]["total"], found.types.size()) << word << " / " << type << ": " << reply.body;
  return found;
}

// The first batch of frames the engine's stream sends for [start, end], as its text.
std::string first_stream_batch(const test::EngineHarness& engine, base::Timestamp start, base::Timestamp end) {
  test::LoopbackWebSocket stream(engine.port(), "/stream/frames");
  EXPECT_TRUE(stream.is_open()) << stream.error();
  if (!stream.is_open()) return "";
  const std::string request = R"({"start_time":")" + base::format_rfc3339(start) + R"(","end_time":")" +
                              base::format_rfc3339(end) + R"(","order":"ascending"})";
  EXPECT_TRUE(stream.write(request));
  // A keep-alive comes at least every 30 s; the batch follows the request at once.
  for (int i = 0; i < 4; ++i) {
    auto message = stream.read();
    if (!message) {
      ADD_FAILURE() << message.error().message;
      return "";
    }
    const Json batch = Json::parse(*message, nullptr, false);
    if (batch.is_array() && !batch.empty()) return *message;
  }
  ADD_FAILURE() << "no frames on the stream";
  return "";
}

TEST(SyncTwoEnginesE2eTest, RecordsAndPipesTravelOnceBetweenTwoEngines) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("correct horse battery");
  test::TempDir dir_a("gb-sync-a");
  test::TempDir dir_b("gb-sync-b");
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"GLIMMERBOX_SYNC_API_URL", fake.url()}};
  test::EngineHarness a(dir_a.path(), {"--disable-vision", "--disable-audio"}, env);
  test::EngineHarness b(dir_b.path(), {"--disable-vision", "--disable-audio"}, env);

  // What engine A has recorded: a screen frame with its OCR text, a transcription, a frame
  // whose text came from the accessibility tree and a typed text event.
  // An hour ago, in the stored form, plus `seconds`.
  const base::Timestamp hour_ago = base::now_utc() - std::chrono::hours(1);
  const auto at = [&](int seconds) { return base::format_rfc3339(hour_ago + std::chrono::seconds(seconds)); };
  {
    db::Connection c = test::open_engine_db(dir_a.path());
    std::string sql = R"(
      INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, 'data/monitor.mp4', 'monitor_1');
      INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, app_name, window_name, device_name, text_source, full_text)
        VALUES (1, 1, 3, '2030-01-01T10:00:00+00:00', 'Editor', 'notes.txt', 'monitor_1', 'ocr', 'quokka sighting report');
      INSERT INTO ocr_text (frame_id, text, app_name, window_name, focused)
        VALUES (1, 'quokka sighting report', 'Editor', 'notes.txt', 1);
      INSERT INTO frames (id, timestamp, app_name, window_name, device_name, text_source, full_text)
        VALUES (2, '2030-01-01T10:00:05+00:00', 'Browser', 'Docs', 'monitor_1', 'accessibility', 'axolotl habitat notes');
      INSERT INTO audio_chunks (id, file_path) VALUES (1, 'data/mic.mp4');
      INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, is_input_device,
                                        start_time, end_time)
        VALUES (1, 0, '2030-01-01T10:00:10+00:00', 'the pangolin meeting starts now', 'mic (input)', 1, 0.5, 3.0),
               (1, 1, '2030-01-01T10:00:10+00:00', 'every pangolin brings its notes', 'mic (input)', 1, 4.0, 7.5);
      INSERT INTO ui_events (timestamp, event_type, app_name, text_content, text_length)
        VALUES ('2030-01-01T10:00:15+00:00', 'text', 'Editor', 'narwhal', 7);
    )";
    for (int seconds : {0, 5, 10, 15}) {
      const std::string placeholder = "2030-01-01T10:00:" + std::string(seconds < 10 ? "0" : "") + std::to_string(seconds) + "+00:00";
      for (std::size_t p = sql.find(placeholder); p != std::string::npos; p = sql.find(placeholder)) {
        sql.replace(p, placeholder.size(), at(seconds));
      }
    }
    auto seeded = c.execute(sql);
    ASSERT_TRUE(seeded) << seeded.error().message;
  }
  // Two sentences of one chunk are two items on the device that heard them.
  {
    const Found own = search_all_of(a, "pangolin", "audio");
    EXPECT_EQ(own.types, (std::vector<std::string>{"Audio", "Audio"}));
  }
  // A's frame stream writes null where a column is NULL (no address, no machine id, no
  // speaker), never an empty text.
  {
    const std::string batch = first_stream_batch(a, hour_ago - std::chrono::minutes(1), hour_ago + std::chrono::minutes(1));
    EXPECT_NE(batch.find(R"("browser_url":null)"), std::string::npos) << batch;
    EXPECT_NE(batch.find(R"("machine_id":null)"), std::string::npos) << batch;
    EXPECT_NE(batch.find(R"("speaker_id":null,"speaker_name":null)"), std::string::npos) << batch;
    for (const char* empty : {R"("browser_url":"")", R"("machine_id":"")", R"("speaker_name":"")"}) {
      EXPECT_EQ(batch.find(empty), std::string::npos) << empty << " in " << batch;
    }
  }
  fs::create_directories(dir_a.path() / "pipes" / "travel-pipe");
  std::ofstream(dir_a.path() / "pipes" / "travel-pipe" / "pipe.md")
      << "---\nschedule: manual\nenabled: true\n---\n\nSummarise the day.\n";

  // A creates the account's key; its service uploads at once.
  const Json init_a = post(a, "/sync/init", {{"token", "user-token"}, {"password", "correct horse battery"}});
  EXPECT_EQ(init_a["is_new_user"], true);
  const std::string machine_a = init_a["machine_id"];
  for (int i = 0; i < 300 && status(a)["last_sync"].is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(status(a)["last_sync"].is_null()) << status(a).dump();
  EXPECT_TRUE(status(a)["last_error"].is_null());
  {
    db::Connection c = test::open_engine_db(dir_a.path());
    for (const char* table : {"frames", "audio_transcriptions", "ui_events"}) {
      EXPECT_EQ(text_of(c, std::string("SELECT COUNT(*) FROM ") + table + " WHERE synced_at IS NULL"), "0") << table;
    }
  }
  const Json pushed = post(a, "/sync/pipes/push", nullptr);
  EXPECT_EQ(pushed["success"], true) << pushed.dump();

  // The service's own decryption of every blob agrees with what A stored.
  const Json report = fake.report();
  std::string uploaded_text;
  std::size_t chunks = 0;
  for (const Json& blob : report["blobs"]) {
    ASSERT_TRUE(blob.contains("check")) << blob.dump();
    EXPECT_TRUE(blob["check"]["decrypted"]) << blob.dump();
    EXPECT_TRUE(blob["check"]["checksum_ok"]) << blob.dump();
    EXPECT_TRUE(blob["check"]["size_ok"]) << blob.dump();
    EXPECT_TRUE(blob["check"]["tokens_ok"]) << blob.dump();
    if (blob["blob_type"] == "pipe_config") continue;
    ++chunks;
    const std::string plain = core::sync::base64_decode(blob["check"]["plaintext"].get<std::string>()).value();
    const Json chunk = Json::parse(plain);
    EXPECT_EQ(chunk["machine_id"], machine_a);
    uploaded_text += plain;
  }
  EXPECT_EQ(chunks, 4u);  // accessibility, ocr, transcripts, input
  for (const char* word : {"quokka sighting report", "axolotl habitat notes", "the pangolin meeting starts now",
                           "every pangolin brings its notes", "narwhal",
                           "notes.txt", "mic (input)"}) {
    EXPECT_NE(uploaded_text.find(word), std::string::npos) << word;
  }
  EXPECT_NE(uploaded_text.find(at(0)), std::string::npos);  // timestamps travel as stored

  // B unlocks the same account and fetches what A uploaded, once.
  const Json init_b = post(b, "/sync/init", {{"token", "user-token"}, {"password", "correct horse battery"}});
  EXPECT_EQ(init_b["is_new_user"], false);
  EXPECT_NE(init_b["machine_id"], machine_a);
  const Json first = post(b, "/sync/download", Json::object());
  EXPECT_EQ(first["success"], true) << first.dump();
  EXPECT_EQ(first["records_imported"], 6) << first.dump();
  const Json second = post(b, "/sync/download", {{"hours", 24 * 365 * 10}});
  EXPECT_EQ(second["records_imported"], 0) << second.dump();
  {
    db::Connection c = test::open_engine_db(dir_b.path());
    EXPECT_EQ(text_of(c, "SELECT COUNT(*) FROM frames WHERE machine_id = '" + machine_a + "'"), "2");
    EXPECT_EQ(text_of(c, "SELECT v.file_path LIKE 'cloud://%' FROM frames f JOIN video_chunks v ON v.id = f.video_chunk_id "
                         "WHERE f.app_name = 'Editor'"),
              "1");
    EXPECT_EQ(text_of(c, "SELECT text FROM ocr_text WHERE sync_id IS NOT NULL"), "quokka sighting report");
    EXPECT_EQ(text_of(c, "SELECT full_text FROM frames WHERE text_source = 'accessibility'"), "axolotl habitat notes");
    EXPECT_EQ(text_of(c, "SELECT group_concat(transcription, '|') FROM (SELECT transcription FROM audio_transcriptions "
                         "ORDER BY transcription)"),
              "every pangolin brings its notes|the pangolin meeting starts now");
    EXPECT_EQ(text_of(c, "SELECT text_content FROM ui_events"), "narwhal");
    EXPECT_EQ(text_of(c, "SELECT COUNT(*) FROM ui_events"), "1");
  }
  // Every kind is found by B's search like its own records, each total what is listed. A frame
  // is one item in "all", with text of its own or not.
  {
    struct Case {
      const char* word;
      const char* type;
      std::vector<std::string> types;
    };
    const std::vector<Case> cases = {
        {"quokka", "ocr", {"OCR"}},
        {"quokka", "all", {"OCR"}},
        {"axolotl", "accessibility", {"UI"}},
        {"axolotl", "all", {"OCR"}},
        {"pangolin", "audio", {"Audio", "Audio"}},
        {"pangolin", "all", {"Audio", "Audio"}},
        {"narwhal", "input", {"Input"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.word) + " / " + c.type);
      EXPECT_EQ(search_all_of(b, c.word, c.type).types, c.types);
    }
    const Found heard = search_all_of(b, "pangolin", "audio");
    std::vector<std::string> texts;
    for (const Json& content : heard.contents) {
      texts.push_back(content["transcription"]);
      // The audio stayed on A: the path says where it is, and nothing local is read for it.
      EXPECT_TRUE(content["file_path"].get<std::string>().starts_with("cloud://")) << content.dump();
      EXPECT_EQ(content["device_name"], "mic (input)");
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"every pangolin brings its notes", "the pangolin meeting starts now"}));
    const Found typed = search_all_of(b, "narwhal", "input");
    ASSERT_EQ(typed.contents.size(), 1u);
    EXPECT_EQ(typed.contents[0]["text_content"], "narwhal");
  }

  // B's upload service sends none of it back.
  std::size_t blobs_before = fake.report()["blobs"].size();
  post(b, "/sync/trigger", nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(fake.report()["blobs"].size(), blobs_before);

  // The pipe comes over disabled.
  const Json pulled = post(b, "/sync/pipes/pull", nullptr);
  EXPECT_EQ(pulled["success"], true) << pulled.dump();
  EXPECT_NE(std::find(pulled["actions"].begin(), pulled["actions"].end(), "imported: travel-pipe"), pulled["actions"].end())
      << pulled.dump();
  std::ifstream imported(dir_b.path() / "pipes" / "travel-pipe" / "pipe.md");
  const std::string text((std::istreambuf_iterator<char>(imported)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("enabled: false"), std::string::npos) << text;
  EXPECT_NE(text.find("Summarise the day."), std::string::npos) << text;

  // Locking ends B's sync; the routes say so.
  const Json locked = post(b, "/sync/lock", nullptr);
  EXPECT_EQ(locked["message"], "sync locked");
  EXPECT_EQ(status(b)["enabled"], false);
  EXPECT_EQ(post(b, "/sync/trigger", nullptr, 400)["error"], "sync not initialized");
}

// What every completed chunk blob of the service holds, by kind: each transcription's and UI
// event's text, as many times as blobs carry it.
std::vector<std::string> texts_in_service(const test::FakeSyncService& fake, const char* kind, const char* field) {
  std::vector<std::string> texts;
  const Json report = fake.report();
  for (const Json& blob : report["blobs"]) {
    if (!blob.value("completed", false) || blob["blob_type"] != kind) continue;
    const Json chunk = Json::parse(core::sync::base64_decode(blob["check"]["plaintext"].get<std::string>()).value());
    for (const Json& record : chunk[std::string(kind) == "transcripts" ? "transcriptions" : "ui_events"]) {
      texts.push_back(record[field]);
    }
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Engine A has a backlog of three-day-old records, which its upload service sends ten rows a
// chunk, one chunk of each kind a cycle, while B's download loop runs: each blob arrives after
// some of B's passes, holding records far older than any of them. The service dies after
// recording A's third confirmation, before answering it, and comes back once A has given that
// chunk up. In the end B holds every record once, A none unsynced, and the service each record
// in one blob: A's next cycle confirmed the unanswered blob again instead of sending its rows in
// a second one.
TEST(SyncTwoEnginesE2eTest, ABacklogUploadedWhileTheOtherLoopRunsArrivesWholeAndOnceDespiteALostAnswer) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::TempDir service_dir("gb-sync-service");
  test::FakeSyncService fake("pw", {"--state", (service_dir.path() / "state.json").string()});
  test::TempDir dir_a("gb-sync-backlog-a");
  test::TempDir dir_b("gb-sync-backlog-b");
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"GLIMMERBOX_SYNC_API_URL", fake.url()}};
  test::EngineHarness a(dir_a.path(), {"--disable-vision", "--disable-audio"}, env);
  test::EngineHarness b(dir_b.path(), {"--disable-vision", "--disable-audio", "--sync-download-delay", "0"}, env);
  constexpr int kTranscriptions = 60;
  constexpr int kEvents = 20;
  {
    const base::Timestamp old = base::now_utc() - std::chrono::hours(72);
    std::string sql = "INSERT INTO audio_chunks (id, file_path) VALUES (1, 'data/mic.mp4');";
    for (int i = 0; i < kTranscriptions; ++i) {
      sql += "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
             "is_input_device) VALUES (1, " + std::to_string(i) + ", '" +
             base::format_rfc3339(old + std::chrono::seconds(i)) + "', 'backlog sentence " + std::to_string(i) +
             "', 'mic (input)', 1);";
    }
    for (int i = 0; i < kEvents; ++i) {
      sql += "INSERT INTO ui_events (timestamp, event_type, app_name, text_content) VALUES ('" +
             base::format_rfc3339(old + std::chrono::seconds(i)) + "', 'text', 'Editor', 'typed " + std::to_string(i) +
             "');";
    }
    test::exec_on_engine_db(dir_a.path(), sql);
  }

  // B sets the account up and its loop makes its first pass (nothing there yet).
  post(b, "/sync/init", {{"token", "user-token"}, {"password", "pw"}, {"sync_interval_secs", 1}});
  ASSERT_TRUE(test::wait_until([&] { return !status(b)["last_download_at"].is_null(); }, std::chrono::seconds(30)));

  // The third confirmation is recorded and never answered: the service ends there.
  fake.set_faults(R"([{"method": "POST", "path": "/upload/complete", "action": "exit", "after": 2, "times": 1}])");
  post(a, "/sync/init", {{"token", "user-token"}, {"password", "pw"}, {"sync_interval_secs", 1}});
  ASSERT_TRUE(fake.ended_within(std::chrono::seconds(60)));
  // A tries that confirmation three times, then gives the chunk up for this cycle.
  std::string log;
  ASSERT_TRUE(test::wait_until([&] {
    log += a.drain();
    return log.find("failed to upload blob") != std::string::npos;
  }, std::chrono::seconds(30))) << log;
  fake.restart();

  const auto unsynced_on_a = [&] {
    return test::text_on_engine_db(dir_a.path(), "SELECT (SELECT COUNT(*) FROM audio_transcriptions WHERE synced_at IS "
                                                 "NULL) + (SELECT COUNT(*) FROM ui_events WHERE synced_at IS NULL)");
  };
  const auto held_by_b = [&] {
    return test::text_on_engine_db(dir_b.path(), "SELECT (SELECT COUNT(*) FROM audio_transcriptions) || ' ' || "
                                                 "(SELECT COUNT(*) FROM ui_events)");
  };
  const std::string whole = std::to_string(kTranscriptions) + " " + std::to_string(kEvents);
  EXPECT_TRUE(test::wait_until([&] {
    a.drain();
    b.drain();
    return unsynced_on_a() == "0" && held_by_b() == whole;
  }, std::chrono::seconds(90))) << "A unsynced " << unsynced_on_a() << ", B holds " << held_by_b();
  // A few more passes bring nothing more.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(held_by_b(), whole);
  EXPECT_EQ(test::text_on_engine_db(dir_b.path(), "SELECT COUNT(DISTINCT transcription) FROM audio_transcriptions"),
            std::to_string(kTranscriptions));
  EXPECT_EQ(test::text_on_engine_db(dir_b.path(), "SELECT COUNT(DISTINCT text_content) FROM ui_events"),
            std::to_string(kEvents));

  // The service holds every record in exactly one blob.
  std::vector<std::string> expected_sentences;
  for (int i = 0; i < kTranscriptions; ++i) expected_sentences.push_back("backlog sentence " + std::to_string(i));
  std::sort(expected_sentences.begin(), expected_sentences.end());
  EXPECT_EQ(texts_in_service(fake, "transcripts", "transcription"), expected_sentences);
  std::vector<std::string> expected_events;
  for (int i = 0; i < kEvents; ++i) expected_events.push_back("typed " + std::to_string(i));
  std::sort(expected_events.begin(), expected_events.end());
  EXPECT_EQ(texts_in_service(fake, "input", "text_content"), expected_events);
}

// The application keeps its settings, the pipe-sync switch among them, in its own data folder,
// whatever folder the user chose for the recording: an engine recording into another folder
// still hears the switch, and its download loop sends the pipes after its pass.
TEST(SyncTwoEnginesE2eTest, TheLoopSyncsPipesByTheApplicationsSwitchWhicheverFolderTheEngineRecordsInto) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("pw");
  test::TempDir app_dir("gb-sync-app-folder");
  test::TempDir recording("gb-sync-recording-folder");
  std::ofstream(app_dir.path() / "store.bin") << R"({"settings": {"pipeSyncEnabled": true}})";
  fs::create_directories(recording.path() / "pipes" / "switch-pipe");
  std::ofstream(recording.path() / "pipes" / "switch-pipe" / "pipe.md") << "---\nschedule: manual\n---\n\nHi.\n";
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"GLIMMERBOX_SYNC_API_URL", fake.url()}, {"GLIMMERBOX_DATA_DIR", app_dir.path().string()}};
  test::EngineHarness engine(recording.path(), {"--disable-vision", "--disable-audio", "--sync-download-delay", "0"},
                             env);
  post(engine, "/sync/init", {{"token", "user-token"}, {"password", "pw"}, {"sync_interval_secs", 1}});
  const auto pipes_sent = [&] {
    const Json report = fake.report();
    for (const Json& blob : report["blobs"]) {
      if (blob["blob_type"] == "pipe_config") return true;
    }
    return false;
  };
  EXPECT_TRUE(test::wait_until(pipes_sent, std::chrono::seconds(30))) << status(engine).dump();
}

}  // namespace
}  // namespace glimmerbox::engine
