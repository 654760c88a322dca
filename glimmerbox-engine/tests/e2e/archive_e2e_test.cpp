// The cloud archive through the engine harness and the loopback stand-in for the sync service:
// an init that has no way to upload answers failure and keeps nothing; an init with the token
// and the sync password (no /sync/init) archives aged media and cleans up the local rows it
// has in the cloud, keeping rows imported from other devices; with engine sync running the
// token alone is enough, as the archive takes sync's manager; a file whose confirmation the
// service recorded but never answered is stored once, not sent again as a second blob.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/timestamp.h"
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
using namespace std::chrono_literals;

const std::vector<std::string> kQuiet = {"--disable-vision", "--disable-audio"};

test::HttpReply post_reply(const test::EngineHarness& engine, const std::string& path, const Json& body) {
  return test::http_request(engine.port(), "POST", path, body.dump(), {{"Content-Type", "application/json"}});
}

Json archive_status(const test::EngineHarness& engine) {
  return Json::parse(test::http_request(engine.port(), "GET", "/archive/status").body, nullptr, false);
}

TEST(ArchiveE2eTest, AnInitWithoutAWayToUploadAnswersFailureAndKeepsNothing) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("pw");
  struct Case {
    std::string service;  // GLIMMERBOX_SYNC_API_URL of the engine
    Json body;
    std::string error;  // the start of the answer's error
  };
  const Case cases[] = {
      // Engine sync never set up, and no password to unlock the account's keys with.
      {fake.url(), {{"token", "user-token"}}, "failed to initialize encryption: no sync password given"},
      // A service the client refuses to talk to (plain http beyond loopback).
      {"http://sync.example.com", {{"token", "user-token"}, {"password", "pw"}}, "failed to create sync manager: "},
      // A service that does not answer.
      {"http://127.0.0.1:9", {{"token", "user-token"}, {"password", "pw"}}, "failed to initialize encryption: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.body.dump());
    test::TempDir dir("gb-archive-init");
    test::EngineHarness engine(dir.path(), kQuiet, {{"GLIMMERBOX_SYNC_API_URL", c.service}});
    const test::HttpReply reply = post_reply(engine, "/archive/init", c.body);
    EXPECT_EQ(reply.status, 500u) << reply.body;
    const Json answer = Json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(answer.contains("error")) << reply.body;
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error)) << reply.body;
    EXPECT_EQ(archive_status(engine)["enabled"], false) << "a failed init keeps no archive";
    // Nothing half-made blocks the next attempt: it fails the same way, not with 409.
    EXPECT_EQ(post_reply(engine, "/archive/init", c.body).status, 500u);
  }
}

TEST(ArchiveE2eTest, TokenAndPasswordArchiveAgedMediaAndCleanUpOnlyWhatIsInTheCloud) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("pw");
  test::TempDir dir("gb-archive-run");
  test::EngineHarness engine(dir.path(), kQuiet, {{"GLIMMERBOX_SYNC_API_URL", fake.url()}});

  // Three days old, with one day kept: a local video chunk, a local transcription, a frame and
  // an event imported from another device; and today's frame.
  const std::string old = base::format_rfc3339(base::now_utc() - 72h);
  const std::string today = base::format_rfc3339(base::now_utc() - 1h);
  fs::create_directories(dir.path() / "data");
  const fs::path video = dir.path() / "data" / "monitor_old.mp4";
  const fs::path audio = dir.path() / "data" / "mic_old.mp4";
  std::ofstream(video, std::ios::binary) << std::string(4000, 'v');
  std::ofstream(audio, std::ios::binary) << std::string(3000, 'a');
  test::exec_on_engine_db(dir.path(),
         "INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '" + video.string() + "', 'monitor_1');"
         "INSERT INTO video_chunks (id, file_path, device_name, sync_id, machine_id) VALUES "
         "(2, 'cloud://imported', 'monitor_1', 'imported', 'other-device');"
         "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, device_name, full_text) VALUES "
         "(1, 1, 0, '" + old + "', 'monitor_1', 'aged local text');"
         "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, device_name, full_text, sync_id, machine_id) "
         "VALUES (2, 2, 0, '" + old + "', 'monitor_1', 'imported text', 'imported', 'other-device');"
         "INSERT INTO frames (id, timestamp, device_name, full_text, text_source) VALUES "
         "(3, '" + today + "', 'monitor_1', 'fresh text', 'accessibility');"
         "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '" + audio.string() + "', '" + old + "');"
         "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) VALUES "
         "(1, 0, '" + old + "', 'aged words');"
         "INSERT INTO ui_events (timestamp, event_type, sync_id, machine_id) VALUES "
         "('" + old + "', 'click', 'imported-event', 'other-device');");

  // A search answered before the clean-up is kept by the engine for a minute: the clean-up
  // must take what it deleted out of it.
  const auto searched_ids = [&engine](const std::string& word) {
    const test::HttpReply reply = test::http_request(engine.port(), "GET", "/search?q=" + word + "&content_type=ocr");
    const Json answer = Json::parse(reply.body);
    std::vector<std::int64_t> ids;
    for (const Json& item : answer["data"]) ids.push_back(item["content"]["frame_id"].get<std::int64_t>());
    return ids;
  };
  ASSERT_EQ(searched_ids("aged"), std::vector<std::int64_t>{1});

  const test::HttpReply init =
      post_reply(engine, "/archive/init", {{"token", "user-token"}, {"password", "pw"}, {"retention_days", 1}});
  ASSERT_EQ(init.status, 200u) << init.body;
  EXPECT_FALSE(Json::parse(init.body)["machine_id"].get<std::string>().empty());

  // The first cycle starts after the worker's start delay.
  Json status;
  ASSERT_TRUE(test::wait_until(
      [&] {
        status = archive_status(engine);
        return status.is_object() && !status["last_cleanup"].is_null();
      },
      90s))
      << status.dump();
  EXPECT_TRUE(status["last_error"].is_null()) << status.dump();
  EXPECT_GE(status["media_files_uploaded"].get<int>(), 1) << status.dump();

  // What the cloud holds is gone here; what came from elsewhere, and today's, stays.
  EXPECT_EQ(test::text_on_engine_db(dir.path(), "SELECT group_concat(id) FROM (SELECT id FROM frames ORDER BY id)"), "2,3");
  EXPECT_EQ(test::text_on_engine_db(dir.path(), "SELECT group_concat(id) FROM video_chunks"), "2");
  EXPECT_EQ(test::text_on_engine_db(dir.path(), "SELECT COUNT(*) FROM audio_transcriptions"), "0");
  EXPECT_EQ(test::text_on_engine_db(dir.path(), "SELECT COUNT(*) FROM audio_chunks"), "0");
  EXPECT_EQ(test::text_on_engine_db(dir.path(), "SELECT COUNT(*) FROM ui_events"), "1");
  EXPECT_FALSE(fs::exists(video));
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_TRUE(searched_ids("aged").empty());
  EXPECT_EQ(test::http_request(engine.port(), "GET", "/search/keyword?query=aged").body, "[]");

  // Before the rows went, the cloud got the video's bytes and the period's text, sealed with
  // the account's key.
  bool media = false;
  std::string metadata;
  const Json report = fake.report();
  for (const Json& blob : report["blobs"]) {
    if (!blob.value("completed", false)) continue;
    EXPECT_TRUE(blob["check"]["decrypted"]) << blob.dump();
    media = media || blob["blob_type"] == "frames";
    if (blob["blob_type"] == "ocr") metadata += blob["check"]["plaintext"].get<std::string>();
  }
  EXPECT_TRUE(media);
  EXPECT_FALSE(metadata.empty());
}

TEST(ArchiveE2eTest, WithEngineSyncRunningTheTokenAloneIsEnough) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("pw");
  test::TempDir dir("gb-archive-reuse");
  test::EngineHarness engine(dir.path(), kQuiet, {{"GLIMMERBOX_SYNC_API_URL", fake.url()}});
  const test::HttpReply sync = post_reply(engine, "/sync/init", {{"token", "user-token"}, {"password", "pw"}});
  ASSERT_EQ(sync.status, 200u) << sync.body;
  // No password: only the running sync manager can serve.
  const test::HttpReply init = post_reply(engine, "/archive/init", {{"token", "user-token"}});
  ASSERT_EQ(init.status, 200u) << init.body;
  EXPECT_EQ(archive_status(engine)["enabled"], true);
  EXPECT_EQ(post_reply(engine, "/archive/init", {{"token", "user-token"}}).status, 409u);
}

// The service records the first file's confirmation and dies before answering it; the other
// files' uploads fail with it. Once it is back, the next cycle confirms that blob again instead
// of sending the file a second time: the service holds each file once, and what it counts as
// used is exactly those files and the metadata, while the files and their rows leave the engine.
TEST(ArchiveE2eTest, AFileWhoseConfirmationWentUnansweredIsStoredOnce) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::TempDir service_dir("gb-archive-service");
  test::FakeSyncService fake("pw", {"--state", (service_dir.path() / "state.json").string()});
  test::TempDir dir("gb-archive-lost-answer");
  test::EngineHarness engine(dir.path(), kQuiet, {{"GLIMMERBOX_SYNC_API_URL", fake.url()}});
  const std::string old = base::format_rfc3339(base::now_utc() - 72h);
  fs::create_directories(dir.path() / "data");
  std::string sql;
  std::vector<fs::path> files;
  for (int i = 1; i <= 3; ++i) {
    files.push_back(dir.path() / "data" / ("monitor_" + std::to_string(i) + ".mp4"));
    std::ofstream(files.back(), std::ios::binary) << std::string(4000 + i, static_cast<char>('a' + i));
    sql += "INSERT INTO video_chunks (id, file_path, device_name) VALUES (" + std::to_string(i) + ", '" +
           files.back().string() + "', 'monitor_1');"
           "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, device_name, full_text) VALUES (" +
           std::to_string(i) + ", " + std::to_string(i) + ", 0, '" + old + "', 'monitor_1', 'aged text');";
  }
  test::exec_on_engine_db(dir.path(), sql);
  fake.set_faults(R"([{"method": "POST", "path": "/upload/complete", "action": "exit", "times": 1}])");
  const test::HttpReply init =
      post_reply(engine, "/archive/init", {{"token", "user-token"}, {"password", "pw"}, {"retention_days", 1}});
  ASSERT_EQ(init.status, 200u) << init.body;
  ASSERT_TRUE(fake.ended_within(60s));
  // The uploads that were on the wire give up (the service is gone) before it comes back.
  std::string log;
  ASSERT_TRUE(test::wait_until([&] {
    log += engine.drain();
    return log.find("media upload complete") != std::string::npos;
  }, 60s)) << log;
  fake.restart();
  ASSERT_EQ(post_reply(engine, "/archive/run", Json::object()).status, 200u);

  // Every file is archived and cleaned up, in this cycle or the next.
  EXPECT_TRUE(test::wait_until([&] {
    log += engine.drain();
    return test::text_on_engine_db(dir.path(), "SELECT COUNT(*) FROM video_chunks") == "0";
  }, 90s)) << log;
  for (const fs::path& file : files) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_NE(log.find("confirmed the earlier upload of video chunk"), std::string::npos) << log;

  std::vector<std::string> stored;
  std::uint64_t used = 0;
  const Json report = fake.report();
  for (const Json& blob : report["blobs"]) {
    if (!blob.value("completed", false)) continue;
    used += blob["stored_size"].get<std::uint64_t>();
    if (blob["blob_type"] == "frames") stored.push_back(blob.value("check", Json::object()).value("plaintext", ""));
  }
  std::sort(stored.begin(), stored.end());
  ASSERT_EQ(stored.size(), 3u) << "one blob per file";
  EXPECT_EQ(std::unique(stored.begin(), stored.end()), stored.end());
  const test::HttpReply account =
      test::http_request(fake.port(), "GET", "/status", "", {{"Authorization", "Bearer user-token"}});
  const Json counted = Json::parse(account.body, nullptr, false);
  ASSERT_TRUE(counted.is_object() && counted.contains("quota")) << account.body;
  EXPECT_EQ(counted["quota"]["storage_used"], used);
}

}  // namespace
}  // namespace glimmerbox::engine
