// Pipes over the engine's HTTP interface with the fake agent: a scheduled run whose agent calls
// the interface with its token and meets the run's limits; a second run refused and a stop that
// kills the run's process group; installs from a loopback address and from a loopback pipe
// store, with the unsafe ones refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "../../../glimmerbox-core/tests/pipes/pipe_fixture.h"
#include "../../../glimmerbox-core/tests/proc_probe.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/agents/agent_executor.h"
#include "glimmerbox/core/pipes/pipe_manager.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class PipesE2eTest : public core::pipes::testing::PipeFixture {
 protected:
  void release_before_shutdown() override {
    server_.reset();
    if (manager_) manager_->stop_scheduler();
    manager_.reset();
  }

  void start(std::chrono::milliseconds scheduler_period = std::chrono::hours(1),
             std::optional<std::chrono::milliseconds> registry_timeout = std::nullopt) {
    core::pipes::PipeManagerOptions o = options();
    o.tokens = registry_;
    o.scheduler_period = scheduler_period;
    manager_ = core::pipes::PipeManager::create(std::move(o));
    runtime_.block_on(manager_->load_pipes());
    server_ = test::start_in_process_server(runtime_, paths_.data_dir, db_, [&](server::EngineServer& record) {
      record.pipe_manager = manager_;
      record.pipe_token_registry = registry_;
      if (registry_timeout) record.pipe_registry_timeout = *registry_timeout;
    });
    ASSERT_TRUE(server_);
    manager_->set_api_port(server_->port());
  }

  // Frame 1 of Slack ("general"), frame 2 of Terminal ("ssh"), both with the word "standup".
  void add_frames() {
    for (const char* sql : {
             "INSERT INTO video_chunks (id, file_path) VALUES (1, '/v/a.mp4')",
             "INSERT INTO frames (id, video_chunk_id, timestamp, app_name, window_name, full_text) VALUES "
             "(1, 1, '2026-01-02T10:00:00+00:00', 'Slack', 'general', 'standup notes')",
             "INSERT INTO frames (id, video_chunk_id, timestamp, app_name, window_name, full_text) VALUES "
             "(2, 1, '2026-01-02T10:01:00+00:00', 'Terminal', 'ssh', 'standup secrets')",
             "INSERT INTO ocr_text (frame_id, text) VALUES (1, 'standup notes'), (2, 'standup secrets')",
         }) {
      auto r = runtime_.block_on(db_->write_pool->run([sql](db::Connection& c) { return c.execute(sql); }));
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }

  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    test::HeaderList headers;
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return test::http_request(server_->port(), method, target, body, headers);
  }

  Json rows(const std::string& name) {
    auto reply = call("GET", "/pipes/" + name + "/executions");
    EXPECT_EQ(reply.status, 200u);
    return Json::parse(reply.body)["data"];
  }

  // Until the first run of `name` has ended: its row has its final status and its token is
  // withdrawn (the run's last step); at most 30 s.
  void wait_for_first_run(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto finished = [&] {
      const Json all = rows(name);
      return all.size() == 1 && all[0]["status"] != "running" && all[0]["status"] != "queued" &&
             registry_->size() == 0;
    };
    while (!finished() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::shared_ptr<server::PipeTokenRegistry> registry_ = std::make_shared<server::PipeTokenRegistry>();
  std::shared_ptr<core::pipes::PipeManager> manager_;
  std::unique_ptr<server::HttpServer> server_;
};

TEST_F(PipesE2eTest, AScheduledRunsRequestsMeetItsLimits) {
  const fs::path answers = dir_.path() / "answers.json";
  add_frames();
  const Json requests = Json::array({
      {{"path", "/search?content_type=ocr&limit=10"}},
      {{"method", "POST"}, {"path", "/raw_sql"}, {"body", {{"query", "SELECT 1 LIMIT 1"}}}},
      {{"path", "/frames/1"}},
      {{"method", "POST"}, {"path", "/pipes/watch/enable"}, {"body", {{"enabled", true}}}},
      {{"path", "/search?limit=1"}, {"token", "gb_pipe_0000000000000000"}},
      {{"path", "/search/keyword?query=standup&group=true"}},
  });
  // Raw SQL is allowed by the front matter, but the application limit takes it away.
  add_pipe("watch", "schedule: \"* * * * *\"\nallow_apps: [Slack]\nallow_raw_sql: true\nallow_frames: false\n",
           Json{{"requests", requests}, {"requestsFile", answers.string()}}.dump());
  start(std::chrono::milliseconds(100));
  manager_->start_scheduler(runtime_);
  wait_for_first_run("watch");
  ASSERT_TRUE(fs::exists(answers));
  const Json got = Json::parse(test::read_file(answers));
  ASSERT_EQ(got.size(), 6u) << got.dump();
  const std::pair<unsigned, std::string> expected[] = {
      {200, ""},
      {403, "raw SQL access is not permitted for this pipe"},
      {403, "frame/screenshot access is not permitted for this pipe"},
      {403, "pipe management is not permitted for pipes"},
      {401, "unknown pipe token"},
      {200, ""},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["status"], expected[i].first) << i << " " << got[i].dump();
    if (!expected[i].second.empty()) {
      EXPECT_NE(got[i]["body"].get<std::string>().find(expected[i].second), std::string::npos) << got[i].dump();
    }
  }
  // Only the allowed application's rows come back; the same search without a token sees both.
  for (std::size_t i : {std::size_t{0}, std::size_t{5}}) {
    const std::string body = got[i]["body"];
    EXPECT_NE(body.find("Slack"), std::string::npos) << body;
    EXPECT_EQ(body.find("Terminal"), std::string::npos) << body;
  }
  EXPECT_NE(call("GET", "/search?content_type=ocr&limit=10").body.find("Terminal"), std::string::npos);
  EXPECT_EQ(rows("watch")[0]["trigger_type"], "scheduled");
  EXPECT_EQ(registry_->size(), 0u);  // withdrawn at the end of the run
  EXPECT_TRUE(Json::parse(call("GET", "/pipes/watch").body)["data"]["config"]["enabled"]);  // not changed
}

TEST_F(PipesE2eTest, FramesByIdAreHeldToTheRunsLimits) {
  add_frames();
  start();
  core::pipes::PipeConfig config;
  config.allow_apps = {"Slack"};
  auto limits = std::make_shared<server::PipePermissions>(core::pipes::PipePermissions::from_config(config));
  registry_->insert("gb_pipe_00000000000000aa", limits);
  struct Case {
    std::string target;
    unsigned status;  // 0: anything but 403
    std::string body;
  };
  const Case cases[] = {
      {"/frames/2/metadata", 403, "this frame is outside the limits of this pipe"},
      {"/frames/2", 403, "this frame is outside the limits of this pipe"},
      {"/frames/1/metadata", 0, ""},
      {"/frames/99/metadata", 0, ""},  // no such frame: its handler answers
  };
  for (const Case& c : cases) {
    auto reply = test::http_request(server_->port(), "GET", c.target, "",
                                    {{"authorization", "Bearer gb_pipe_00000000000000aa"}});
    if (c.status == 0) {
      EXPECT_NE(reply.status, 403u) << c.target << " " << reply.body;
    } else {
      EXPECT_EQ(reply.status, c.status) << c.target;
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
  EXPECT_NE(call("GET", "/frames/2/metadata").status, 403u);  // without a token: unrestricted
  // Frame 1's video is gone and frame 2 is a snapshot: its image stands in for 1, but never for
  // a run that may not see frame 2.
  const fs::path snapshot = paths_.data_dir / "snapshot-2.jpg";
  std::ofstream(snapshot) << "terminal image";
  auto marked = runtime_.block_on(db_->write_pool->run([&](db::Connection& c) {
    return c.execute("UPDATE frames SET snapshot_path = '" + snapshot.string() + "' WHERE id = 2");
  }));
  ASSERT_TRUE(marked.has_value()) << marked.error().message;
  const auto stand_in = test::http_request(server_->port(), "GET", "/frames/1", "",
                                           {{"authorization", "Bearer gb_pipe_00000000000000aa"}});
  EXPECT_NE(stand_in.status, 200u) << stand_in.body;
  EXPECT_EQ(stand_in.body.find("terminal image"), std::string::npos);
  EXPECT_EQ(call("GET", "/frames/1").body, "terminal image");
  // A run without frames meets the refusal on every spelling the router takes for a frame route,
  // a target without its leading '/' too.
  core::pipes::PipeConfig no_frames;
  no_frames.allow_frames = false;
  registry_->insert("gb_pipe_00000000000000bb",
                    std::make_shared<server::PipePermissions>(core::pipes::PipePermissions::from_config(no_frames)));
  for (const char* target : {"/frames/1/metadata", "frames/1/metadata", "frames/next-valid?frame_id=1"}) {
    auto reply = test::http_request(server_->port(), "GET", target, "",
                                    {{"authorization", "Bearer gb_pipe_00000000000000bb"}});
    EXPECT_EQ(reply.status, 403u) << target << " " << reply.body;
    EXPECT_EQ(reply.body, "frame/screenshot access is not permitted for this pipe") << target;
  }
  EXPECT_EQ(call("GET", "frames/1/metadata").status, 200u);  // the router serves that spelling
  // The WebSocket export names its frames after the upgrade: one outside ends it before any
  // frame is cut.
  test::LoopbackWebSocket ws(server_->port(), "/frames/export?frame_ids=1,%2B2",
                             {{"authorization", "Bearer gb_pipe_00000000000000aa"}});
  ASSERT_TRUE(ws.is_open()) << ws.error();
  const auto answer = ws.read();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(Json::parse(*answer)["error"], "frame 2 is outside the limits of this pipe") << *answer;
}

// The probe of a limited run: its agent names frames, tag targets, export lists and pipes in
// every form the router accepts (a "+", leading zeros, percent-encoding) and reaches only its
// own; what cannot be checked is refused; two credentials in one request are refused.
TEST_F(PipesE2eTest, ALimitedRunReachesOnlyItsOwnItemsWhateverFormItsRequestsTake) {
  // Slack on Friday 2 January (frame 1) is the run's; Terminal (2, 105) and Slack on Saturday
  // (3) are not. All four frames' video is on disk, so the next valid frame after 1 is 2.
  const fs::path video = paths_.data_dir / "v" / "a.mp4";
  fs::create_directories(video.parent_path());
  std::ofstream(video) << "x";
  for (const std::string& sql : {
           "INSERT INTO video_chunks (id, file_path) VALUES (1, '" + video.string() + "')",
           std::string("INSERT INTO frames (id, video_chunk_id, timestamp, app_name, window_name, full_text) VALUES "
                       "(1, 1, '2026-01-02T12:00:00+00:00', 'Slack', 'general', 'standup notes'), "
                       "(2, 1, '2026-01-02T12:01:00+00:00', 'Terminal', 'ssh', 'secret two'), "
                       "(3, 1, '2026-01-03T12:00:00+00:00', 'Slack', 'general', 'secret three'), "
                       "(105, 1, '2026-01-02T12:02:00+00:00', 'Terminal', 'ssh', 'secret five')"),
           std::string("INSERT INTO ocr_text (frame_id, text) VALUES (1, 'standup notes'), (2, 'secret two'), "
                       "(3, 'secret three'), (105, 'secret five')"),
           std::string("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES "
                       "(1, 'c1.mp4', '2026-01-02T12:00:00+00:00')"),
       }) {
    auto r = runtime_.block_on(db_->write_pool->run([sql](db::Connection& c) { return c.execute(sql); }));
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  const fs::path answers = dir_.path() / "answers.json";
  const std::string frame = "this frame is outside the limits of this pipe";
  const std::string unchecked = "this route cannot keep to the limits of this pipe";
  const std::string other_pipe = "the settings and runs of another pipe are not shown to a pipe";
  const std::string two = "more than one Authorization header: send exactly one";
  struct Probe {
    Json request;
    unsigned status;
    std::string body;  // a part of the answer; empty: not checked
  };
  auto get = [](const std::string& path) { return Json{{"path", path}}; };
  auto send = [](const std::string& method, const std::string& path, Json body) {
    return Json{{"method", method}, {"path", path}, {"body", std::move(body)}};
  };
  auto twice = [](const std::string& path, const std::string& second) {
    return Json{{"path", path}, {"authorization", Json::array({"Bearer {token}", second})}};
  };
  const Json mine = {{"tags", Json::array({"mine"})}};
  const Probe probes[] = {
      // Frames by id, in the forms the router decodes to the same number.
      {get("/frames/+105"), 403, frame},
      {get("/frames/%31%30%35"), 403, frame},
      {get("/frames/0105"), 403, frame},
      {get("/frames/+3/text"), 403, frame},
      {get("/frames/%2B2/text"), 403, frame},
      {get("/frames/002/ocr"), 403, frame},
      {get("/frames/+2/metadata"), 403, frame},
      {get("/frames/+2/context"), 403, frame},
      {get("/frames/%2B3/elements"), 403, frame},
      {send("POST", "/frames/+2/ocr", Json::object()), 403, frame},
      {get("/frames/x2/metadata"), 400, "Invalid URL"},
      // The run's own frame in the same forms.
      {get("/frames/+1/metadata"), 200, "\"frame_id\":1"},
      {get("/frames/%30%31/context"), 200, "\"frame_id\":1"},
      // Tags: changes of items outside the limits are refused, the run's own work.
      {send("POST", "/tags/vision/+2", mine), 403, frame},
      {send("POST", "/tags/vision/%33", mine), 403, frame},
      {send("DELETE", "/tags/vision/2", mine), 403, frame},
      {send("POST", "/tags/audio/01", mine), 403, "this audio chunk is outside the limits of this pipe"},
      {send("POST", "/tags/vision/01", mine), 200, "\"success\":true"},
      // The batch tells nothing of frame 2 (tagged "secret" beforehand), and still lists 1.
      {send("POST", "/tags/vision/batch", {{"frame_ids", Json::array({1, 2, 105})}}), 200, "{\"tags\":{\"1\":[\"mine\"]}}"},
      // Exports of named frames outside the limits are refused.
      {send("POST", "/frames/export", {{"frame_ids", Json::array({1, 2})}, {"fps", 1.0}}), 403,
       "frame 2 is outside the limits of this pipe"},
      // Added frames are read from files that may hold anything; added text is the run's own.
      {send("POST", "/add",
            {{"device_name", "probe"},
             {"content", {{"content_type", "frames"}, {"data", Json::array({{{"file_path", video.string()}, {"app_name", "Slack"}}})}}}}),
       403, "frames read from files cannot be kept to the limits of this pipe"},
      {send("POST", "/add",
            {{"device_name", "probe"},
             {"content", {{"content_type", "transcription"}, {"data", {{"transcription", "noted by the pipe"}, {"transcription_engine", "pipe"}}}}}}),
       200, "Transcription added successfully"},
      // A memory tied to a frame: only to one of the run's.
      {send("POST", "/memories", {{"content", "x"}, {"frame_id", 2}}), 403, "frame 2 is outside the limits of this pipe"},
      {send("POST", "/memories", {{"content", "note"}, {"frame_id", 1}}), 200, "\"frame_id\":1"},
      // The next valid frame skips what the run may not see, and still finds its own.
      {get("/frames/next-valid?frame_id=1"), 404, "\"checked_count\":0"},
      {get("/frames/next-valid?frame_id=105&direction=backward"), 200, "\"frame_id\":1"},
      // Routes that cannot tell a run's items from others.
      {get("/stream/frames?start_time=2026-01-01T00:00:00Z&end_time=2026-01-04T00:00:00Z"), 403, unchecked},
      {get("/experimental/validate/media?file_path=v/a.mp4"), 403, unchecked},
      {send("POST", "/experimental/frames/merge", {{"video_paths", Json::array({video.string()})}}), 403, unchecked},
      {get("/ws/events"), 403, unchecked},
      // Pipes: only the run's own settings and runs ("other" exists, and its front matter
      // holds the word the answers must never carry).
      {get("/pipes/other"), 403, other_pipe},
      {get("/pipes/%6Fther"), 403, other_pipe},
      {get("/pipes/probe"), 200, "allow_apps"},
      {get("/pipes/other/logs"), 403, other_pipe},
      {get("/pipes/other/executions"), 403, other_pipe},
      {get("/pipes/%70robe/executions"), 200, "\"running\""},
      // The list holds the run's own pipe alone.
      {get("/pipes"), 200, "\"name\":\"probe\""},
      {get("/pipes?include_executions=true"), 200, "\"recent_executions\""},
      // Two credentials in one request.
      {twice("/frames/1/metadata", "Bearer {token}"), 400, two},
      {twice("/frames/2", "Basic dXNlcjpwdw=="), 400, two},
  };
  Json requests = Json::array();
  for (const Probe& p : probes) requests.push_back(p.request);
  add_pipe("probe", "schedule: \"* * * * *\"\nallow_apps: [Slack]\ndays: fri\n",
           Json{{"requests", requests}, {"requestsFile", answers.string()}}.dump());
  add_pipe("other", "description: secret plans of another pipe\n");
  start(std::chrono::milliseconds(100));
  ASSERT_EQ(call("POST", "/tags/vision/2", R"({"tags":["secret"]})").status, 200u);
  manager_->start_scheduler(runtime_);
  wait_for_first_run("probe");
  ASSERT_TRUE(fs::exists(answers));
  const Json got = Json::parse(test::read_file(answers));
  ASSERT_EQ(got.size(), std::size(probes)) << got.dump();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string body = got[i]["body"];
    EXPECT_EQ(got[i]["status"], probes[i].status) << probes[i].request.dump() << " " << body;
    EXPECT_NE(body.find(probes[i].body), std::string::npos) << probes[i].request.dump() << " " << body;
    EXPECT_EQ(body.find("secret"), std::string::npos) << probes[i].request.dump() << " " << body;
  }
  // Without a token the same requests reach every item: the refusals were the run's limits.
  EXPECT_EQ(call("GET", "/frames/+105/metadata").status, 200u);
  EXPECT_NE(call("GET", "/pipes/other").body.find("secret plans"), std::string::npos);
  EXPECT_NE(call("GET", "/pipes").body.find("secret plans"), std::string::npos);
  EXPECT_NE(call("GET", "/frames/next-valid?frame_id=1").body.find("\"frame_id\":2"), std::string::npos);
  EXPECT_NE(call("POST", "/tags/vision/batch", R"({"frame_ids":[1,2]})").body.find("secret"), std::string::npos);
}

// "HH:MM-HH:MM" covering only the local minute of `rfc3339`: the run's hours are local time.
std::string local_minute_range(const std::string& rfc3339) {
  auto t = base::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value());
  const std::time_t secs = static_cast<std::time_t>(base::to_unix_seconds(*t));
  std::tm local{};
  ::localtime_r(&secs, &local);
  const std::string minute = fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
  return minute + "-" + minute;
}

TEST_F(PipesE2eTest, ListingsAndSummariesShowALimitedRunOnlyItsRowsAndCountOnlyThose) {
  // Slack at 10:00 and Terminal at 15:00, each with OCR text and elements; Ann and an unnamed
  // voice talk at 10:00, Bob and the unnamed voice at 15:00.
  const std::string t1 = "2026-01-02T10:00:00+00:00";
  const std::string t2 = "2026-01-02T15:00:00+00:00";
  for (const std::string& sql : {
           std::string("INSERT INTO video_chunks (id, file_path) VALUES (1, '/v/a.mp4')"),
           "INSERT INTO frames (id, video_chunk_id, timestamp, app_name, window_name, full_text) VALUES "
           "(1, 1, '" + t1 + "', 'Slack', 'general', 'standup notes'), "
           "(2, 1, '" + t2 + "', 'Terminal', 'ssh', 'standup secrets')",
           std::string("INSERT INTO ocr_text (frame_id, text) VALUES (1, 'standup notes'), (2, 'standup secrets')"),
           std::string("INSERT INTO elements (frame_id, source, role, text, sort_order) VALUES "
                       "(1, 'ocr', 'line', 'standup notes', 0), (1, 'accessibility', 'AXStaticText', 'slack side', 1), "
                       "(2, 'ocr', 'line', 'standup secrets', 0)"),
           std::string("INSERT INTO speakers (id, name) VALUES (1, 'Ann'), (2, 'Bob'), (3, NULL)"),
           "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, 'c1.mp4', '" + t1 + "'), (2, 'c2.mp4', '" +
               t2 + "')",
           "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, speaker_id) "
           "VALUES (1, 0, '" + t1 + "', 'standup call', 1), (2, 0, '" + t2 + "', 'secret call', 2), "
           "(1, 1, '" + t1 + "', 'who is this', 3), (2, 1, '" + t2 + "', 'the secret plan', 3)",
       }) {
    auto r = runtime_.block_on(db_->write_pool->run([sql](db::Connection& c) { return c.execute(sql); }));
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  start();
  struct Case {
    std::string name;
    core::pipes::PipeConfig config;
    std::int64_t ocr_total;       // /search?content_type=ocr
    std::int64_t element_total;   // /elements
    Json apps;                    // names in the activity summary
    std::vector<std::string> texts;  // its recent texts
    Json speakers;                // its audio summary
    Json named;                   // /speakers/search
    Json unnamed_samples;         // transcripts of the unnamed voice's samples; null: not listed
    Json keyword_frames;          // frame ids of /search/keyword, one per page
  };
  core::pipes::PipeConfig slack;
  slack.allow_apps = {"Slack"};
  core::pipes::PipeConfig morning;
  morning.time_range = local_minute_range(t1);
  core::pipes::PipeConfig no_ocr;
  no_ocr.deny_content_types = {"ocr"};
  auto speaker = [](const char* name, int segments) { return Json{{"name", name}, {"segment_count", segments}}; };
  const Case cases[] = {
      // Audio has no application: a run held to Slack hears no one.
      {"apps", slack, 1, 2, Json::array({"Slack"}), {"slack side", "standup notes"}, Json::array(), Json::array(),
       nullptr, Json::array({1})},
      {"hours", morning, 1, 2, Json::array({"Slack"}), {"slack side", "standup notes"},
       Json::array({speaker("Ann", 1), speaker("Unknown", 1)}), Json::array({"Ann"}), Json::array({"who is this"}),
       Json::array({1})},
      {"types", no_ocr, 0, 1, Json::array(), {"slack side"},
       Json::array({speaker("Unknown", 2), speaker("Ann", 1), speaker("Bob", 1)}), Json::array({"Ann", "Bob"}),
       Json::array({"the secret plan", "who is this"}), Json::array()},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = fmt::format("gb_pipe_{:016x}", ++serial);
    registry_->insert(token, std::make_shared<server::PipePermissions>(core::pipes::PipePermissions::from_config(c.config)));
    auto get = [&](const std::string& target) {
      auto reply = test::http_request(server_->port(), "GET", target, "", {{"authorization", "Bearer " + token}});
      EXPECT_EQ(reply.status, 200u) << target << " " << reply.body;
      return Json::parse(reply.body);
    };
    // A page of one still counts only what the run may see, never the rows it was not shown.
    const Json search = get("/search?content_type=ocr&limit=1");
    EXPECT_EQ(search["pagination"]["total"], c.ocr_total);
    EXPECT_EQ(search["data"].size(), static_cast<std::size_t>(std::min<std::int64_t>(c.ocr_total, 1)));
    // The newest hit is Terminal's: a page cut before the drop would come back empty.
    Json keyword = Json::array();
    for (const Json& hit : get("/search/keyword?query=&limit=1")) keyword.push_back(hit["frame_id"]);
    EXPECT_EQ(keyword, c.keyword_frames);
    const Json elements = get("/elements?limit=1&offset=0");
    EXPECT_EQ(elements["pagination"]["total"], c.element_total);
    for (const Json& element : elements["data"]) EXPECT_EQ(element["frame_id"], 1);
    const Json summary = get("/activity-summary?start_time=2026-01-01T00:00:00Z&end_time=2026-01-03T00:00:00Z");
    Json apps = Json::array();
    for (const Json& app : summary["apps"]) apps.push_back(app["name"]);
    EXPECT_EQ(apps, c.apps);
    std::vector<std::string> texts;
    for (const Json& text : summary["recent_texts"]) texts.push_back(text["text"]);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(summary["audio_summary"]["speakers"], c.speakers) << summary.dump();
    Json named = Json::array();
    for (const Json& one : get("/speakers/search?name=")) named.push_back(one["name"]);
    EXPECT_EQ(named, c.named);
    const Json unnamed = get("/speakers/unnamed?limit=10&offset=0");
    if (c.unnamed_samples.is_null()) {
      EXPECT_EQ(unnamed, Json::array());
    } else {
      ASSERT_EQ(unnamed.size(), 1u) << unnamed.dump();
      const Json metadata = Json::parse(unnamed[0]["metadata"].get<std::string>());
      std::vector<std::string> samples;
      for (const Json& sample : metadata["audio_samples"]) samples.push_back(sample["transcript"]);
      std::sort(samples.begin(), samples.end());
      EXPECT_EQ(Json(samples), c.unnamed_samples);
    }
  }
  // Without a token everything is there.
  EXPECT_EQ(Json::parse(call("GET", "/search?content_type=ocr&limit=1").body)["pagination"]["total"], 2);
  EXPECT_EQ(Json::parse(call("GET", "/elements?limit=1").body)["pagination"]["total"], 3);
  EXPECT_EQ(Json::parse(call("GET", "/search/keyword?query=&limit=1").body)[0]["frame_id"], 2);
}

TEST_F(PipesE2eTest, ASecondRunIsRefusedAndStopKillsTheRunsProcessGroup) {
  const fs::path grandchild = dir_.path() / "grandchild.pid";
  add_pipe("long", "schedule: manual\n", Json{{"hang", true}, {"grandchildPidFile", grandchild.string()}}.dump());
  start();
  EXPECT_EQ(call("POST", "/pipes/long/run").body, R"({"success":true})");
  EXPECT_EQ(call("POST", "/pipes/long/run").body, R"({"error":"pipe 'long' is already running"})");
  int pid = 0;
  for (int i = 0; i < 1000 && pid <= 0; ++i) {
    std::ifstream(grandchild) >> pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(pid, 0);
  const Json status = Json::parse(call("GET", "/pipes/long").body)["data"];
  EXPECT_TRUE(status["is_running"]);
  EXPECT_EQ(call("POST", "/pipes/long/stop").body, R"({"success":true})");
  EXPECT_TRUE(core::agents::testing::process_gone_within(pid, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the run's own end, which must not undo it
  const Json all = rows("long");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "cancelled");
  EXPECT_FALSE(Json::parse(call("GET", "/pipes/long").body)["data"]["is_running"]);
}

TEST_F(PipesE2eTest, InstallsFromLoopbackAndTheStoreDisabledAndRefusesUnsafeSources) {
  test::LoopbackHttpServer registry([](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (request.target == "/api/pipes/store/a%2Fb") return c.respond(200, R"({"source_md":"---\n---\nhi\n"})");
    if (request.target == "/api/pipes/store/digest") return c.respond(200, R"({"data":{"source_md":"---\nschedule: manual\n---\nhi\n"}})");
    if (request.target == "/api/pipes/store/gone") return c.respond(404, R"({"error":"no such pipe"})");
    if (request.target == "/api/pipes/store/prose") return c.respond(200, R"({"source_md":"not a pipe"})");
    if (request.target == "/page.md") return c.respond(200, "<html>moved</html>");
    if (request.target.starts_with("/api/pipes/store")) return c.respond(200, R"({"ok":true})");
    c.respond(200, "---\nschedule: every 1h\n---\n\nDo it.\n");
  });
  test::ScopedEnv base_url("GLIMMERBOX_API_BASE_URL", registry.url(""));
  start();
  EXPECT_EQ(call("POST", "/pipes/install", Json{{"source", registry.url("/weekly.md")}}.dump()).body,
            R"({"name":"weekly","success":true})");
  const Json weekly = Json::parse(call("GET", "/pipes/weekly").body)["data"];
  EXPECT_FALSE(weekly["config"]["enabled"]);
  EXPECT_EQ(call("POST", "/pipes/install", Json{{"source", "http://example.com/x.md"}}.dump()).body,
            R"x({"error":"refusing to download a pipe over plain http from a non-loopback host (use https)"})x");
  EXPECT_EQ(call("POST", "/pipes/store/install", Json{{"slug", "a/b"}}.dump()).body,
            R"({"error":"failed to install pipe: invalid pipe name 'a/b'"})");
  EXPECT_EQ(call("POST", "/pipes/store/install", Json{{"slug", "gone"}}.dump()).body,
            R"({"error":"pipe not found or missing source_md"})");
  EXPECT_EQ(call("POST", "/pipes/store/install", Json{{"slug", "digest"}}.dump()).body,
            R"({"name":"digest","slug":"digest","success":true})");
  EXPECT_FALSE(Json::parse(call("GET", "/pipes/digest").body)["data"]["config"]["enabled"]);
  EXPECT_FALSE(fs::exists(pipes_dir_ / "a"));
  // A text that is not a pipe, from the store or from an address, is refused with the reason
  // and leaves nothing behind (it would never be listed).
  const auto prose = call("POST", "/pipes/store/install", Json{{"slug", "prose"}}.dump());
  EXPECT_EQ(prose.status, 400u);
  EXPECT_EQ(prose.body,
            R"x({"error":"failed to install pipe: not a valid pipe: pipe.md must start with --- (YAML front-matter)"})x");
  const auto page = call("POST", "/pipes/install", Json{{"source", registry.url("/page.md")}}.dump());
  EXPECT_EQ(page.status, 400u);
  EXPECT_EQ(page.body, R"x({"error":"not a valid pipe: pipe.md must start with --- (YAML front-matter)"})x");
  for (const char* name : {"prose", "page"}) {
    EXPECT_FALSE(fs::exists(pipes_dir_ / name)) << name;
    EXPECT_EQ(call("GET", std::string("/pipes/") + name).body, fmt::format(R"({{"error":"pipe '{}' not found"}})", name));
  }
  EXPECT_EQ(registry.requests().back().target, "/page.md") << "no install notice for a refused install";
  // Publishing needs a token, which goes to the loopback registry.
  EXPECT_EQ(call("POST", "/pipes/store/publish", Json{{"source_md", "x"}, {"title", "t"}, {"description", "d"}}.dump())
                .body,
            R"({"error":"authorization required"})");
  auto published = test::http_request(server_->port(), "POST", "/pipes/store/publish",
                                      Json{{"source_md", "x"}, {"title", "t"}, {"description", "d"}}.dump(),
                                      {{"content-type", "application/json"}, {"authorization", "Bearer user-token"}});
  EXPECT_EQ(published.body, R"({"ok":true})");
  const auto sent = registry.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().header("authorization"), "Bearer user-token");
  EXPECT_EQ(Json::parse(sent.back().body), (Json{{"category", nullptr}, {"description", "d"}, {"icon", nullptr},
                                                {"readme_md", nullptr}, {"source_md", "x"}, {"title", "t"}}));
}

TEST_F(PipesE2eTest, StoreProxyPassesAnswersOnAndKeepsTokensOffPlainHttp) {
  test::LoopbackHttpServer registry([](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (request.target.starts_with("/api/pipes/store/html")) return c.respond(200, "<html>hi</html>");
    if (request.target.starts_with("/api/pipes/store/denied")) return c.respond(401, R"({"zeta":1,"alpha":2})");
    c.respond(500, R"({"b":[{"y":1,"x":2}],"a":null})");
  });
  test::ScopedEnv base_url("GLIMMERBOX_API_BASE_URL", registry.url(""));
  start();
  // Query pairs in fixed order, form-encoded; JSON error answers passed on with sorted keys.
  EXPECT_EQ(call("GET", "/pipes/store?limit=5&sort=new%20first&q=a%26b").body, R"({"a":null,"b":[{"x":2,"y":1}]})");
  EXPECT_EQ(registry.requests().back().target, "/api/pipes/store?q=a%26b&sort=new+first&limit=5");
  EXPECT_EQ(call("GET", "/pipes/store/denied").body, R"({"alpha":2,"zeta":1})");
  // The JSON reader's own description of what it could not read.
  const std::string html = call("GET", "/pipes/store/html").body;
  EXPECT_THAT(html, ::testing::StartsWith(R"({"error":"failed to parse registry response: )"));
  EXPECT_THAT(html, ::testing::HasSubstr("syntax error"));
  // A slug cannot add path segments or a query.
  (void)call("GET", "/pipes/store/a%2F..%3Fx");
  EXPECT_EQ(registry.requests().back().target, "/api/pipes/store/a%2F..%3Fx");
  const std::size_t sent = registry.requests().size();
  {
    test::ScopedEnv plain("GLIMMERBOX_API_BASE_URL", "http://registry.example");
    auto reply = test::http_request(server_->port(), "DELETE", "/pipes/store/mine", "",
                                    {{"authorization", "Bearer user-token"}});
    EXPECT_EQ(reply.body, R"({"error":"refusing to send credentials to the registry over plain http"})");
  }
  EXPECT_EQ(registry.requests().size(), sent);
}

// A pipe run's token is a local credential of one run: the store proxy never hands it to the
// registry, on any of its routes, while a user's own token still goes along.
TEST_F(PipesE2eTest, StoreProxyNeverSendsAPipeRunsTokenToTheRegistry) {
  test::LoopbackHttpServer registry([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(200, R"({"ok":true})");
  });
  test::ScopedEnv base_url("GLIMMERBOX_API_BASE_URL", registry.url(""));
  start();
  const std::string token = "gb_pipe_00000000000000bb";
  registry_->insert(token, std::make_shared<server::PipePermissions>(core::pipes::PipePermissions::from_config({})));
  const std::string review = Json{{"rating", 5}}.dump();
  const std::string publish = Json{{"source_md", "x"}, {"title", "t"}, {"description", "d"}}.dump();
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::string authorization;
    unsigned status;
  };
  const Case cases[] = {
      {"GET", "/pipes/store/daily", "", "Bearer " + token, 200},  // answered, but as to anyone
      {"GET", "/pipes/store/daily", "", "Bearer GB_PIPE_00000000000000BB", 401},
      {"DELETE", "/pipes/store/daily", "", "Bearer " + token, 403},
      {"POST", "/pipes/store/daily/review", review, "Bearer " + token, 403},
      {"POST", "/pipes/store/publish", publish, "Bearer " + token, 403},
  };
  for (const Case& c : cases) {
    const std::size_t before = registry.requests().size();
    auto reply = test::http_request(server_->port(), c.method, c.target, c.body,
                                    {{"content-type", "application/json"}, {"authorization", c.authorization}});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
    const auto sent = registry.requests();
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].header("authorization"), std::nullopt) << c.method << " " << c.target;
    }
  }
  EXPECT_EQ(registry.requests().size(), 1u);  // only the read went out

  // A user's token on the same read still reaches the registry.
  auto mine = test::http_request(server_->port(), "GET", "/pipes/store/daily", "", {{"authorization", "Bearer user-token"}});
  EXPECT_EQ(mine.body, R"({"ok":true})");
  EXPECT_EQ(registry.requests().back().header("authorization"), "Bearer user-token");
}

// The engine waits 15 s for the registry (the server record's default, which the engine's start
// keeps); the test gives it 3 s and checks each request ends on that limit, neither sooner nor
// much later.
TEST_F(PipesE2eTest, ARegistryThatDoesNotAnswerWithinItsTimeLimitEndsEachRequestThen) {
  EXPECT_EQ(server::EngineServer{}.pipe_registry_timeout, std::chrono::seconds(15));
  // "slow" and the install notice of "calm" are never answered; the entry of "calm" is.
  test::LoopbackHttpServer registry([](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (request.target == "/api/pipes/store/calm") {
      return c.respond(200, R"({"source_md":"---\nschedule: manual\n---\nhi\n"})");
    }
    c.hold();
  });
  test::ScopedEnv base_url("GLIMMERBOX_API_BASE_URL", registry.url(""));
  const auto limit = std::chrono::seconds(3);
  start(std::chrono::hours(1), limit);
  // Both at once, so the test waits the limit once.
  struct Timed {
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  auto timed = [this](std::string method, std::string target, std::string body) {
    const auto started = std::chrono::steady_clock::now();
    Timed t{call(method, target, body).body, {}};
    t.took = std::chrono::steady_clock::now() - started;
    return t;
  };
  Timed detail;
  std::thread asking([&] { detail = timed("GET", "/pipes/store/slow", ""); });
  const Timed install = timed("POST", "/pipes/store/install", Json{{"slug", "calm"}}.dump());
  asking.join();
  EXPECT_TRUE(detail.body.starts_with(R"({"error":"failed to reach registry: )")) << detail.body;
  EXPECT_GE(detail.took, limit - std::chrono::milliseconds(100));
  EXPECT_LT(detail.took, limit + std::chrono::seconds(8));
  // The notice's silence is ignored: the install stands.
  EXPECT_EQ(install.body, R"({"name":"calm","slug":"calm","success":true})");
  EXPECT_GE(install.took, limit - std::chrono::milliseconds(100));
  EXPECT_LT(install.took, limit + std::chrono::seconds(8));
  EXPECT_FALSE(Json::parse(call("GET", "/pipes/calm").body)["data"]["config"]["enabled"]);
}

TEST_F(PipesE2eTest, ConfigurationEnableHistoryAndDeleteThroughTheRoutes) {
  add_pipe("notes", "schedule: manual\n");
  start();
  EXPECT_EQ(call("POST", "/pipes/notes/enable", R"({"enabled":false})").body, R"({"success":true})");
  EXPECT_EQ(call("POST", "/pipes/notes/config",
                 R"({"schedule":"every 2h","history":true,"allow_apps":["Slack"],"time-range":"09:00-17:00",)"
                 R"("days":"mon,fri","allow_raw_sql":false})")
                .body,
            R"({"success":true})");
  const Json config = Json::parse(call("GET", "/pipes/notes").body)["data"]["config"];
  EXPECT_EQ(config["schedule"], "every 2h");
  EXPECT_EQ(config["enabled"], false);
  EXPECT_EQ(config["history"], true);
  // The limits are written into the front matter, where every run reads them.
  EXPECT_EQ(config["allow_apps"], Json::array({"Slack"}));
  EXPECT_EQ(config["time_range"], "09:00-17:00");
  EXPECT_EQ(config["days"], "mon,fri");
  EXPECT_EQ(config["allow_raw_sql"], false);
  const std::string written = test::read_file(pipes_dir_ / "notes" / "pipe.md");
  for (const char* key : {"\nallow_apps:", "\ntime_range:", "\ndays:", "\nallow_raw_sql: false\n"}) {
    EXPECT_THAT(written, ::testing::HasSubstr(key));
  }

  // A change the route cannot keep whole is refused whole: a 400 naming why, the file as it was.
  struct Refusal {
    std::string body;
    std::string error;
  };
  const Refusal refusals[] = {
      {R"({"schedule":"every 5m","allow_apps":["Slack"],"time_range":"25:00-26:00"})",
       "invalid time_range '25:00-26:00' (expected HH:MM-HH:MM)"},
      {R"({"days":"mon,someday"})", "invalid days entry 'someday' (expected mon..sun or monday..sunday)"},
      {R"({"allow_apps":"Slack"})", "invalid value for `allow_apps`: expected an array of strings"},
      {R"({"deny-apps":["Mail",3]})", "invalid value for `deny-apps`: expected an array of strings"},
      {R"({"allow_frames":"no"})", "invalid value for `allow_frames`: expected true or false"},
      {R"({"enabled":"yes"})", "invalid value for `enabled`: expected true or false"},
      {R"({"allow_apps":["a"],"allow-apps":["b"]})", "duplicate field `allow_apps`"},
      {R"({"name":"other"})", "`name` cannot be changed: a pipe is named after its folder"},
      {R"({"raw_content":5})", "invalid value for `raw_content`: expected a string"},
      {R"({"raw_content":"---\ntime_range: noon\n---\nHi\n"})", "invalid time_range 'noon' (expected HH:MM-HH:MM)"},
      {R"({"raw_content":"no front matter"})", "pipe.md must start with --- (YAML front-matter)"},
  };
  for (const Refusal& r : refusals) {
    const auto refused = call("POST", "/pipes/notes/config", r.body);
    EXPECT_EQ(refused.status, 400u) << r.body;
    EXPECT_EQ(refused.body, Json({{"error", r.error}}).dump()) << r.body;
    EXPECT_EQ(test::read_file(pipes_dir_ / "notes" / "pipe.md"), written) << r.body;
  }
  EXPECT_EQ(Json::parse(call("GET", "/pipes/notes").body)["data"]["config"]["schedule"], "every 2h");
  // Clearing a limit is a change like any other.
  EXPECT_EQ(call("POST", "/pipes/notes/config", R"({"allow_apps":[],"time_range":null,"name":"notes"})").body,
            R"({"success":true})");
  const Json cleared = Json::parse(call("GET", "/pipes/notes").body)["data"]["config"];
  EXPECT_FALSE(cleared.contains("allow_apps"));
  EXPECT_FALSE(cleared.contains("time_range"));
  EXPECT_EQ(cleared["days"], "mon,fri");
  EXPECT_EQ(call("POST", "/pipes/..%2Fx/enable", R"({"enabled":true})").body, R"({"error":"pipe '../x' not found"})");
  EXPECT_EQ(call("DELETE", "/pipes/notes/history").body, R"({"success":true})");
  EXPECT_EQ(call("GET", "/pipes/notes/executions?limit=abc").status, 400u);
  EXPECT_EQ(call("GET", "/pipes/notes/executions").body, R"({"data":[]})");
  EXPECT_EQ(call("DELETE", "/pipes/notes").body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(pipes_dir_ / "notes"));
  EXPECT_EQ(call("GET", "/pipes/notes").body, R"({"error":"pipe 'notes' not found"})");
  EXPECT_EQ(call("DELETE", "/pipes/notes").body, R"({"error":"pipe 'notes' not found"})");
}

// A pipes folder that cannot be listed (here a link that loops, as EACCES or EMFILE would
// fail the listing) unloads nothing: the list still answers with the pipes loaded before, and
// says in the log why it could not look again.
TEST_F(PipesE2eTest, AListingThatFailsKeepsTheLoadedPipesAndSaysSo) {
  add_pipe("notes", "schedule: manual\n");
  add_pipe("digest", "schedule: daily\n");
  start();
  test::LogCapture log("glimmerbox_engine::routes::pipes");
  const fs::path aside = dir_.path() / "pipes-aside";
  fs::rename(pipes_dir_, aside);
  fs::create_symlink(pipes_dir_, pipes_dir_);  // resolves to itself: ELOOP
  const auto listed = call("GET", "/pipes");
  fs::remove(pipes_dir_);
  fs::rename(aside, pipes_dir_);
  EXPECT_EQ(listed.status, 200u);
  std::vector<std::string> names;
  const Json data = Json::parse(listed.body)["data"];
  for (const auto& entry : data) names.push_back(entry["config"]["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"digest", "notes"}));
  const auto warnings = log.texts("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("failed to reload pipes from disk: could not read pipes dir "));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("Too many levels of symbolic links"));
}

// The configuration route reads its body as every JSON body of the interface is read: the same
// content types, syntax faults and refusal texts; only an object is a configuration.
TEST_F(PipesE2eTest, TheConfigurationRouteRefusesBodiesAsTheInterfaceDoes) {
  add_pipe("notes", "schedule: manual\n");
  start();
  const auto post = [&](std::string_view type, const std::string& body) {
    test::HeaderList headers;
    if (!type.empty()) headers.emplace_back("content-type", std::string(type));
    return test::http_request(server_->port(), "POST", "/pipes/notes/config", body, headers);
  };
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string k400 = "Failed to parse the request body as JSON: ";
  struct Case {
    std::string_view type;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> refusals = {
      {"application/json", "[]", 422u, k422 + "invalid type: sequence, expected struct ConfigUpdateRequest at line 1 column 0"},
      {"application/json", "\"every 2h\"", 422u,
       k422 + "invalid type: string \"every 2h\", expected struct ConfigUpdateRequest at line 1 column 10"},
      {"application/json", R"({"schedule":})", 400u, k400 + "expected value at line 1 column 13"},
      {"text/plain; note=application/json", R"({"schedule":"x"})", 415u,
       "Expected request with `Content-Type: application/json`"},
      {"", R"({"schedule":"x"})", 415u, "Expected request with `Content-Type: application/json`"},
  };
  for (const Case& c : refusals) {
    const auto reply = post(c.type, c.body);
    EXPECT_EQ(reply.status, c.status) << c.type << " " << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.type << " " << c.body;
  }
  // A "+json" type is JSON.
  const auto applied = post("application/vnd.api+json", R"({"schedule":"every 3h"})");
  EXPECT_EQ(applied.body, R"({"success":true})");
  EXPECT_EQ(Json::parse(call("GET", "/pipes/notes").body)["data"]["config"]["schedule"], "every 3h");
}

}  // namespace
}  // namespace glimmerbox::engine
