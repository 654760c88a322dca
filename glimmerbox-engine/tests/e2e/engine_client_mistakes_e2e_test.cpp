// The caller's mistakes are answered 4xx with a clear message, never 5xx, by the engine as it
// starts (the harness, without screen or audio capture): a table of mistakes seen answered 5xx
// before, with what each must leave behind (nothing), and a walk over the engine's whole route
// table sending malformed bodies, ids and query strings to every route.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/server/route_table.h"
#include "glimmerbox/test/pulse_daemon.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;
using glimmerbox::test::HttpReply;

// The engine reaches nothing outside this machine: the pipe store is a closed loopback port.
EngineHarness start_engine(const fs::path& dir) {
  return EngineHarness(dir, {"--disable-vision", "--disable-audio"},
                       {{"GLIMMERBOX_API_BASE_URL", "http://127.0.0.1:9"}});
}

HttpReply post_json(const EngineHarness& engine, const std::string& target, const std::string& body) {
  return http_request(engine.port(), "POST", target, body, {{"Content-Type", "application/json"}});
}

std::string frames_body(const std::string& device, const std::string& file) {
  nlohmann::ordered_json body = {
      {"device_name", device},
      {"content", {{"content_type", "frames"}, {"data", nlohmann::ordered_json::array({{{"file_path", file}}})}}}};
  return glimmerbox::base::dump_json(body);
}

TEST(ClientMistakesE2e, EachIsAnswered4xxAndLeavesNothingBehind) {
  glimmerbox::test::TempDir dir("gb-client-mistakes");
  const fs::path media = dir.path() / "data";
  fs::create_directories(media);
  std::ofstream(media / "notes.txt") << "not an image";
  EngineHarness engine = start_engine(dir.path());

  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string error;  // the answer's "error" (or "message") starts with it
  };
  const std::string notes = (media / "notes.txt").string();
  const Case cases[] = {
      {"/tags/vision/0", R"({"tags":["work"]})", 404, "frame 0 does not exist"},
      {"/tags/vision/-1", R"({"tags":["work"]})", 404, "frame -1 does not exist"},
      {"/tags/audio/7", R"({"tags":["work"]})", 404, "audio chunk 7 does not exist"},
      {"/speakers/merge", R"({"speaker_to_keep_id":1,"speaker_to_merge_id":2})", 404, "speaker 1 not found"},
      {"/speakers/update", R"({"id":5,"name":"Ada"})", 404, "speaker 5 not found"},
      {"/add", frames_body("cam", "/etc/passwd"), 403,
       "Failed to write frames to video: media path is outside the data folder: /etc/passwd"},
      {"/add", frames_body("cam", (media / ".." / ".." / "etc" / "passwd").string()), 403,
       "Failed to write frames to video: media path is outside the data folder: "},
      {"/add", frames_body("cam", (media / "missing.png").string()), 400,
       "Failed to write frames to video: frame file does not exist: "},
      {"/add", frames_body("cam", notes), 400, "Failed to write frames to video: failed to decode image "},
      // The device name is shortened for the file name, never refused by the file system.
      {"/add", frames_body(std::string(5000, 'd'), notes), 400,
       "Failed to write frames to video: failed to decode image "},
      {"/add", R"({"device_name":"d","content":{"content_type":"video","data":[]}})", 400, "Unsupported content type"},
      {"/audio/device/start", R"j({"device_name":"mic (input)"})j", 409,
       "Failed to start recording device mic (input): audio capture is disabled"},
      {"/audio/start", "", 409, "Failed to start audio processing: audio capture is disabled"},
      {"/experimental/frames/merge", R"({"video_paths":["/etc/passwd"]})", 403,
       "media path is outside the data folder: /etc/passwd"},
      {"/experimental/frames/merge", R"({"video_paths":[]})", 400, "no valid video to merge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 120));
    const HttpReply reply = post_json(engine, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << reply.body;
    const std::string key = answer.contains("error") ? "error" : "message";
    ASSERT_TRUE(answer.contains(key) && answer[key].is_string()) << reply.body;
    EXPECT_TRUE(answer[key].get<std::string>().starts_with(c.error)) << reply.body;
  }

  // Nothing of the refused imports is left: no chunk rows, no video files.
  const HttpReply rows = post_json(engine, "/raw_sql?timezone=utc",
                                   R"({"query":"SELECT (SELECT count(*) FROM video_chunks) AS chunks, )"
                                   R"((SELECT count(*) FROM frames) AS frames, (SELECT count(*) FROM tags) AS tags LIMIT 1"})");
  EXPECT_EQ(rows.body, R"([{"chunks":0,"frames":0,"tags":0}])");
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(media)) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"notes.txt"});
  EXPECT_FALSE(fs::exists(dir.path() / "videos"));

  // A reading pragma on the read allow-list is answered.
  EXPECT_EQ(post_json(engine, "/raw_sql", R"({"query":"PRAGMA journal_mode"})").body, R"([{"journal_mode":"wal"}])");
}

// Every route of the table, with each malformed form of what it reads: no answer is 5xx, and
// the engine still answers afterwards. Routes come from the engine's own table, so routes that
// are added later are walked too.
TEST(ClientMistakesE2e, EveryRouteAnswersMalformedInputWithout5xx) {
  GLIMMERBOX_REQUIRE_TOOL("pulseaudio");
  glimmerbox::test::TempDir dir("gb-route-walk");
  // A sound server, so that the device list answers from it: one that is missing is the
  // machine's fault (500), not the caller's.
  glimmerbox::test::PulseDaemon sound;
  EngineHarness engine = start_engine(dir.path());

  const std::vector<std::string> ids = {"abc", "0", "-1", "99999999999999999999", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
                                        std::string(300, '9')};
  // Bodies: none at all, truncated JSON, the wrong shape, fields of the wrong kind, too deep.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"", ""},
      {"application/json", "{"},
      {"application/json", "[1,2,3]"},
      {"application/json", "null"},
      {"application/json",
       R"({"id":"x","ids":"x","frame_ids":[-1,"a"],"tags":[1],"query":7,"video_paths":"p","device_name":5,)"
       R"("speaker_to_keep_id":"a","content":[],"start_time":"yesterday","end_time":1,"limit":-1})"},
      {"application/json", std::string(2000, '[') + std::string(2000, ']')},
      {"text/plain", "id=1"},
  };
  const std::vector<std::string> queries = {
      "", "?limit=abc&offset=-1&start_time=nope&end_time=2024-13-45&frame_id=x&speaker_id=x&q=%ZZ&content_type=x"};

  std::vector<std::string> faults;
  int sent = 0;
  auto send = [&](const glimmerbox::engine::server::RouteSpec& route, const std::string& path) {
    const bool reads_body = route.method != "GET";
    if (reads_body) {
      for (const auto& [type, body] : bodies) {
        glimmerbox::test::HeaderList headers;
        if (!type.empty()) headers.emplace_back("Content-Type", type);
        const HttpReply reply = http_request(engine.port(), std::string(route.method), path, body, headers);
        ++sent;
        if (reply.status >= 500 || reply.status == 0) {
          faults.push_back(std::to_string(reply.status) + " " + std::string(route.method) + " " + path + " body " +
                           body.substr(0, 40) + ": " + reply.body.substr(0, 200));
        }
      }
    } else {
      for (const std::string& query : queries) {
        const HttpReply reply = http_request(engine.port(), "GET", path + query);
        ++sent;
        if (reply.status >= 500 || reply.status == 0) {
          faults.push_back(std::to_string(reply.status) + " GET " + path + query + ": " + reply.body.substr(0, 200));
        }
      }
    }
  };
  for (const auto& route : glimmerbox::engine::server::route_table()) {
    std::string pattern(route.path);
    if (pattern.find(':') == std::string::npos) {
      send(route, pattern);
      continue;
    }
    for (const std::string& id : ids) {
      std::string path;
      std::size_t at = 0;
      while (at < pattern.size()) {
        const auto colon = pattern.find(':', at);
        if (colon == std::string::npos) {
          path += pattern.substr(at);
          break;
        }
        path += pattern.substr(at, colon - at) + id;
        const auto slash = pattern.find('/', colon);
        at = slash == std::string::npos ? pattern.size() : slash;
      }
      send(route, path);
    }
  }
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  std::printf("%d malformed requests to %zu routes, %zu answered 5xx\n", sent,
              glimmerbox::engine::server::route_table().size(), faults.size());
  EXPECT_EQ(http_request(engine.port(), "GET", "/health").status, 200u);
}

}  // namespace
