// Nothing deleted is served a moment after its delete answered, for every delete route of the
// engine's own route table (the rows that say what they remove), through the harness. One data
// folder holds an item for each of them, and every route that shows stored things is asked
// once first, so each cache holds what it can: /search of every content type the search knows,
// the keyword search, the item routes of frames, memories, meetings, speakers, pipes and their
// runs, connections, and the pipe store (a loopback stand-in). Then the delete routes are called
// in table order, each followed by the same questions: what the route deleted is in no answer,
// and what the later routes will delete (and the items nothing deletes) still is, so an answer
// that went empty for another reason shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/engine/server/route_table.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/temp_dir.h"
#include "../support/engine_db.h"
#include "support/harness.h"

namespace glimmerbox::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::server::route_table;
using engine::server::RouteSpec;

// A delete route is one whose table row says what it removes. Every route whose method or path
// says it deletes or merges away must say so; otherwise the walk below would pass it by.
TEST(DeleteRoutes, EveryRouteThatDeletesSaysWhatItRemoves) {
  std::size_t named = 0;
  for (const RouteSpec& route : route_table()) {
    const bool deletes = route.method == "DELETE" || route.path.find("delete") != std::string_view::npos ||
                         route.path.ends_with("/merge");
    // Merging frames makes a video of them; it removes nothing.
    if (deletes && route.path != "/experimental/frames/merge") {
      EXPECT_FALSE(route.removes.empty()) << route.method << " " << route.path;
    }
    if (!route.removes.empty()) ++named;
  }
  EXPECT_GT(named, 0u);
}

// The pipe store: a listing until its DELETE, nothing after.
class FakeStore {
 public:
  FakeStore()
      : server_([this](const ReceivedRequest& request, LoopbackHttpServer::Connection& connection) {
          std::lock_guard lock(mutex_);
          if (request.target != "/api/pipes/store/walkstore") {
            connection.respond(404, R"({"error":"not found"})");
          } else if (request.method == "DELETE") {
            listed_ = false;
            connection.respond(200, R"({"success":true})");
          } else if (listed_) {
            connection.respond(200, R"({"slug":"walkstore","title":"walkstorelisting"})");
          } else {
            connection.respond(404, R"({"error":"not found"})");
          }
        }) {}
  std::string url() const { return server_.url(""); }

 private:
  std::mutex mutex_;
  bool listed_ = true;
  LoopbackHttpServer server_;
};

struct Call {
  std::string method;
  std::string target;
  Json body;  // null: no body
  HeaderList headers;
};

// How to call one delete route on the items of the folder, the words only those items carry,
// which no answer may hold afterwards, and files that go with them (what no route serves).
struct Scenario {
  std::vector<Call> calls;
  std::vector<std::string> gone;
  std::vector<fs::path> files_gone;
};

class DeleteRoutesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "runtime");
    { EngineHarness first(dir_.path(), {"--disable-vision", "--disable-audio"}, env()); }  // makes the database
    for (const char* pipe : {"walkdeletedpipe", "walkhistorypipe"}) {
      fs::create_directories(dir_.path() / "pipes" / pipe);
      std::ofstream(dir_.path() / "pipes" / pipe / "pipe.md") << "---\nschedule: manual\n---\nSay " << pipe << "prompt.\n";
    }
    // The coding agent's saved conversation of a pipe, which a run resumes.
    fs::create_directories(sessions_);
    std::ofstream(sessions_ / "session.jsonl") << "{}\n";
    const auto t = [this](std::chrono::seconds ago) { return "'" + base::format_rfc3339(now_ - ago) + "'"; };
    const std::string snapshot = "'" + (dir_.path() / "data" / "walk.jpg").string() + "'";
    exec_on_engine_db(
        dir_.path(),
        // Frames: one in the range deleted, one of another device, one kept with a tag.
        "INSERT INTO frames (id, snapshot_path, offset_index, timestamp, app_name, window_name, device_name, full_text, "
        "machine_id) VALUES "
        "(1, " + snapshot + ", 0, " + t(240s) + ", 'Notes', 'walkrangewindow', 'monitor_1', 'walkrangetext', NULL),"
        "(2, " + snapshot + ", 0, " + t(200s) + ", 'Notes', 'walkphonewindow', 'monitor_1', 'walkphonetext', 'phone'),"
        "(3, " + snapshot + ", 0, " + t(100s) + ", 'Notes', 'walkkeptwindow', 'monitor_1', 'walkkepttext', NULL);"
        "INSERT INTO ocr_text (frame_id, text) SELECT id, full_text FROM frames;"
        "INSERT INTO ui_events (timestamp, event_type, text_content, app_name) VALUES (" + t(240s) +
        ", 'text', 'walkrangetyped', 'Notes');"
        // Speech: a speaker deleted, one merged into another, words kept with a tag.
        "INSERT INTO speakers (id, name) VALUES (5, 'Annwalk'), (6, 'Yolandawalk'), (7, 'Zedwalk');"
        "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', " + t(150s) + "), "
        "(2, '/a/2.mp4', " + t(140s) + "), (3, '/a/3.mp4', " + t(130s) + ");"
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
        "is_input_device, speaker_id, start_time, end_time) VALUES "
        "(1, 0, " + t(150s) + ", 'walkspeakerwords', 'mic', 1, 5, 0.0, 2.0),"
        "(2, 0, " + t(140s) + ", 'walkmergedwords', 'mic', 1, 7, 0.0, 2.0),"
        "(3, 0, " + t(130s) + ", 'walkkeptwords', 'mic', 1, 6, 0.0, 2.0);"
        "INSERT INTO tags (id, name) VALUES (1, 'walktagframe'), (2, 'walktagaudio');"
        "INSERT INTO vision_tags (vision_id, tag_id) VALUES (3, 1);"
        "INSERT INTO audio_tags (audio_chunk_id, tag_id) VALUES (3, 2);"
        "INSERT INTO memories (id, content) VALUES (1, 'walkmemorynote'), (2, 'walkkeptnote');"
        "INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app, title) VALUES "
        "(1, " + t(600s) + ", " + t(590s) + ", 'Talk', 'walkmeetingsingle'),"
        "(2, " + t(580s) + ", " + t(570s) + ", 'Talk', 'walkmeetingbulkfirst'),"
        "(3, " + t(560s) + ", " + t(550s) + ", 'Talk', 'walkmeetingbulksecond'),"
        "(4, " + t(540s) + ", " + t(530s) + ", 'Talk', 'walkmeetingkept'),"
        "(5, " + t(520s) + ", " + t(510s) + ", 'Talk', 'walkmeetingmergedaway');"
        "INSERT INTO pipe_executions (pipe_name, status, stdout) VALUES ('walkhistorypipe', 'completed', 'walkhistoryrun');");
    harness_.emplace(dir_.path(), std::vector<std::string>{"--disable-vision", "--disable-audio"}, env());
    const HttpReply saved = call({"PUT", "/connections/ntfy",
                                  {{"credentials", {{"topic_url", "http://127.0.0.1:9/walkconnection"}}}}, {}});
    ASSERT_EQ(saved.status, 200u) << saved.body;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    return {{"GLIMMERBOX_API_BASE_URL", store_.url()},
            {"HOME", (dir_.path() / "home").string()},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()}};
  }

  HttpReply call(const Call& c) {
    harness_->drain();
    HeaderList headers = c.headers;
    if (!c.body.is_null()) headers.emplace_back("Content-Type", "application/json");
    return http_request(harness_->port(), c.method, c.target, c.body.is_null() ? "" : c.body.dump(), headers);
  }

  // What the routes that show stored things answer, by question: the same questions every
  // time, so that the second asking of each may come from a cache.
  struct Shown {
    std::vector<std::pair<std::string, std::string>> answers;  // target, body
    // The questions whose answer holds `word` ("" when none does).
    [[nodiscard]] std::string holding(const std::string& word) const {
      std::string targets;
      for (const auto& [target, body] : answers) {
        if (body.find(word) != std::string::npos) targets += (targets.empty() ? "" : ", ") + target;
      }
      return targets;
    }
  };
  Shown shown() {
    Shown all;
    const auto ask = [&](const std::string& target) {
      const HttpReply reply = call({"GET", target, nullptr, {}});
      // An item route that no longer finds its item may name it in its refusal.
      if (reply.status == 200) all.answers.emplace_back(target, reply.body);
    };
    for (std::string_view type : db::EnumText<db::ContentType>::names) {
      ask("/search?limit=100&content_type=" + std::string(type));
    }
    for (const char* word : {"walkrangetext", "walkphonetext", "walkkepttext"}) ask(std::string("/search/keyword?query=") + word);
    for (int frame = 1; frame <= 3; ++frame) ask("/frames/" + std::to_string(frame) + "/metadata");
    ask("/memories?limit=100");
    for (int memory = 1; memory <= 2; ++memory) ask("/memories/" + std::to_string(memory));
    ask("/meetings?limit=100");
    for (int meeting = 1; meeting <= 5; ++meeting) ask("/meetings/" + std::to_string(meeting));
    ask("/speakers/search?name=walk");
    ask("/pipes");
    for (const char* pipe : {"walkdeletedpipe", "walkhistorypipe"}) {
      ask(std::string("/pipes/") + pipe);
      ask(std::string("/pipes/") + pipe + "/executions");
    }
    ask("/connections/ntfy");
    ask("/pipes/store/walkstore");
    return all;
  }

  std::map<std::pair<std::string_view, std::string_view>, Scenario> scenarios() const {
    const auto t = [this](std::chrono::seconds ago) { return base::format_rfc3339(now_ - ago); };
    return {
        {{"DELETE", "/tags/:content_type/:id"},
         {{{"DELETE", "/tags/vision/3", {{"tags", {"walktagframe"}}}, {}},
           {"DELETE", "/tags/audio/3", {{"tags", {"walktagaudio"}}}, {}}},
          {"walktagframe", "walktagaudio"}}},
        {{"POST", "/speakers/delete"}, {{{"POST", "/speakers/delete", {{"id", 5}}, {}}}, {"Annwalk", "walkspeakerwords"}}},
        {{"POST", "/speakers/merge"},
         {{{"POST", "/speakers/merge", {{"speaker_to_keep_id", 6}, {"speaker_to_merge_id", 7}}, {}}}, {"Zedwalk"}}},
        {{"POST", "/meetings/merge"}, {{{"POST", "/meetings/merge", {{"ids", {4, 5}}}, {}}}, {"walkmeetingmergedaway"}}},
        {{"POST", "/meetings/bulk-delete"},
         {{{"POST", "/meetings/bulk-delete", {{"ids", {2, 3}}}, {}}}, {"walkmeetingbulkfirst", "walkmeetingbulksecond"}}},
        {{"DELETE", "/meetings/:id"}, {{{"DELETE", "/meetings/1", nullptr, {}}}, {"walkmeetingsingle"}}},
        {{"DELETE", "/memories/:id"}, {{{"DELETE", "/memories/1", nullptr, {}}}, {"walkmemorynote"}}},
        {{"POST", "/data/delete-range"},
         {{{"POST", "/data/delete-range", {{"start", t(241s)}, {"end", t(239s)}}, {}}},
          {"walkrangetext", "walkrangewindow", "walkrangetyped"}}},
        {{"POST", "/data/delete-device"},
         {{{"POST", "/data/delete-device", {{"machine_id", "phone"}}, {}}}, {"walkphonetext", "walkphonewindow"}}},
        {{"DELETE", "/pipes/:id"}, {{{"DELETE", "/pipes/walkdeletedpipe", nullptr, {}}}, {"walkdeletedpipeprompt"}}},
        // The agent's conversations; the pipe's runs stay, and no route shows the conversations.
        {{"DELETE", "/pipes/:id/history"}, {{{"DELETE", "/pipes/walkhistorypipe/history", nullptr, {}}}, {}, {sessions_}}},
        {{"DELETE", "/pipes/store/:slug"},
         {{{"DELETE", "/pipes/store/walkstore", nullptr, {{"Authorization", "Bearer walk-user"}}}}, {"walkstorelisting"}}},
        {{"DELETE", "/connections/:id"}, {{{"DELETE", "/connections/ntfy", nullptr, {}}}, {"walkconnection"}}},
    };
  }

  TempDir dir_{"gb-delete-routes"};
  // Where the agent keeps the conversations of a pipe working in <data>/pipes/walkhistorypipe:
  // the folder's path without its leading "/" and with "-" for each "/", between "--".
  fs::path sessions_ = [this] {
    std::string encoded = (dir_.path() / "pipes" / "walkhistorypipe").string().substr(1);
    std::replace(encoded.begin(), encoded.end(), '/', '-');
    return dir_.path() / "home" / ".pi" / "agent" / "sessions" / ("--" + encoded + "--");
  }();
  FakeStore store_;
  base::Timestamp now_ = std::chrono::floor<std::chrono::seconds>(base::now_utc());
  std::optional<EngineHarness> harness_;
};

TEST_F(DeleteRoutesE2e, NothingADeleteRouteRemovedIsServedOnceItAnswered) {
  // Shown by nothing deleted here: the walk's later answers must still hold them.
  std::vector<std::string> kept = {"walkkepttext",    "walkkeptwords",         "walkkeptnote", "walkmeetingkept",
                                   "Yolandawalk",     "walkhistorypipeprompt", "walkhistoryrun"};
  const auto scenarios = this->scenarios();
  std::vector<std::string> to_go;
  for (const auto& [route, scenario] : scenarios) to_go.insert(to_go.end(), scenario.gone.begin(), scenario.gone.end());

  const Shown before = shown();
  for (const std::string& word : to_go) EXPECT_NE(before.holding(word), "") << word << " is not shown at first";
  for (const std::string& word : kept) EXPECT_NE(before.holding(word), "") << word << " is not shown at first";

  std::size_t walked = 0;
  for (const RouteSpec& route : route_table()) {
    if (route.removes.empty()) continue;
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path) + " (" + std::string(route.removes) + ")");
    const auto found = scenarios.find({route.method, route.path});
    if (found == scenarios.end()) {
      ADD_FAILURE() << "no scenario for this delete route: give it an item and the words only it carries";
      continue;
    }
    ++walked;
    for (const Call& c : found->second.calls) {
      const HttpReply reply = call(c);
      ASSERT_EQ(reply.status, 200u) << c.method << " " << c.target << ": " << reply.body;
    }
    const Shown after = shown();
    for (const std::string& word : found->second.gone) {
      EXPECT_EQ(after.holding(word), "") << word << " is still served";
      std::erase(to_go, word);
    }
    for (const fs::path& file : found->second.files_gone) EXPECT_FALSE(fs::exists(file)) << file;
    for (const std::string& word : to_go) EXPECT_NE(after.holding(word), "") << word << " went too soon";
    for (const std::string& word : kept) EXPECT_NE(after.holding(word), "") << word << " went";
  }
  EXPECT_EQ(walked, scenarios.size()) << "a scenario names a route the table does not list as a delete route";
  EXPECT_TRUE(harness_->stop());
}

}  // namespace
}  // namespace glimmerbox::test
