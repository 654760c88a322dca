// Pipe texts that cannot run, through the engine harness as a user's tools reach it: a text
// whose limit does not read or whose aliases never end is refused where it comes in (an install
// from a loopback address, the pipe store's stand-in, the configuration route, enabling) with a
// sentence naming what is wrong; one already on disk leaves its pipe listed (broken, or with
// every refused run a failed execution saying why) while the engine starts and answers
// throughout. Two engines and the loopback sync service: another device's edit keeps this
// device's pipe switched off with this device's limits, and a pipe just pulled is found at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "support/harness.h"
#include "sync/fake_sync_service.h"

namespace glimmerbox::engine {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr std::string_view kLoop = "---\nschedule: manual\na: &a [*a]\n---\n\nNever read.\n";
constexpr std::string_view kLoopError =
    "front matter holds an alias inside the very node it names, which would repeat for ever at line 3 column 8";
constexpr std::string_view kNoonError = "invalid time_range 'noon' (expected HH:MM-HH:MM)";

void write_pipe(const fs::path& data, const std::string& name, std::string_view text) {
  fs::create_directories(data / "pipes" / name);
  std::ofstream(data / "pipes" / name / "pipe.md") << text;
}

test::HttpReply call(const test::EngineHarness& engine, const std::string& method, const std::string& path,
                     const Json& body = nullptr) {
  return test::http_request(engine.port(), method, path, body.is_null() ? "" : body.dump(),
                            {{"Content-Type", "application/json"}});
}

Json json_of(const test::HttpReply& reply) { return Json::parse(reply.body, nullptr, false); }

Json pipe_of(const test::EngineHarness& engine, const std::string& name) {
  return json_of(call(engine, "GET", "/pipes/" + name))["data"];
}

Json executions_of(const test::EngineHarness& engine, const std::string& name) {
  return json_of(call(engine, "GET", "/pipes/" + name + "/executions"))["data"];
}

// The engine's environment: the agent is looked up in this test's own folders, never the
// machine user's.
Env private_env(const fs::path& root) {
  return {{"GLIMMERBOX_DATA_DIR", (root / "app").string()}, {"HOME", (root / "home").string()}};
}

TEST(PipeTextsE2e, TextsThatCannotRunAreRefusedWhereTheyComeInOrSaySoWhereTheUserLooks) {
  test::TempDir root("gb-pipe-texts");
  const fs::path data = root.path() / "data";
  // Written by hand: switched on with a limit that does not read, and a 12-byte alias loop
  // that once ended the engine at every start.
  write_pipe(data, "noon", "---\nschedule: every 1h\nenabled: true\ntime_range: noon\n---\n\nSummarise.\n");
  write_pipe(data, "loop", kLoop);
  write_pipe(data, "plain", "---\nschedule: manual\nenabled: false\n---\n\nHello.\n");
  write_pipe(data, "off", "---\nschedule: manual\nenabled: false\ndays: weekdays\n---\n\nHello.\n");
  test::LoopbackHttpServer host([](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    const auto entry = [&](std::string_view source) {
      c.respond(200, Json{{"data", {{"slug", path.substr(path.rfind('/') + 1)}, {"source_md", source}}}}.dump());
    };
    if (path == "/noon.md") return c.respond(200, "---\ntime_range: noon\n---\nx\n");
    if (path == "/loop.md") return c.respond(200, std::string(kLoop));
    if (path == "/api/pipes/store/weekdays") return entry("---\ndays: weekdays\n---\nx\n");
    if (path == "/api/pipes/store/loop-store") return entry(kLoop);
    c.respond(404, R"({"error":"not found"})");
  });
  Env env = private_env(root.path());
  env.emplace_back("GLIMMERBOX_API_BASE_URL", host.url(""));
  test::EngineHarness engine(data, {"--disable-vision", "--disable-audio"}, env);

  // The broken pipe is listed, switched off, with why; the engine came up with it on disk.
  const Json loop = pipe_of(engine, "loop");
  EXPECT_EQ(loop["load_error"], "pipe.md cannot be read: " + std::string(kLoopError)) << loop.dump();
  EXPECT_EQ(loop["config"]["enabled"], false);
  EXPECT_EQ(loop["raw_content"], kLoop);
  EXPECT_TRUE(pipe_of(engine, "plain")["load_error"].is_null());

  // The switched-on pipe fell due at the scheduler's first pass: a failed run saying why.
  const std::string noon_reason = "pipe 'noon': " + std::string(kNoonError);
  // The row is written before the count of failures in a row.
  ASSERT_TRUE(test::wait_until([&] {
    return !executions_of(engine, "noon").empty() && pipe_of(engine, "noon")["consecutive_failures"] == 1;
  }, std::chrono::seconds(30)));
  Json rows = executions_of(engine, "noon");
  EXPECT_EQ(rows[0]["status"], "failed") << rows.dump();
  EXPECT_EQ(rows[0]["trigger_type"], "scheduled");
  EXPECT_EQ(rows[0]["error_type"], "invalid_pipe");
  EXPECT_EQ(rows[0]["error_message"], noon_reason);
  Json noon = pipe_of(engine, "noon");
  EXPECT_EQ(noon["last_error"], noon_reason) << noon.dump();
  EXPECT_EQ(noon["last_success"], false);
  EXPECT_EQ(noon["consecutive_failures"], 1);
  // Run by hand, as the page's Run does: the answer says why and a second row records it.
  EXPECT_EQ(json_of(call(engine, "POST", "/pipes/noon/run"))["error"], noon_reason);
  rows = executions_of(engine, "noon");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["trigger_type"], "manual");
  EXPECT_EQ(rows[0]["error_message"], noon_reason);
  EXPECT_EQ(json_of(call(engine, "POST", "/pipes/loop/run"))["error"],
            "pipe 'loop': pipe.md cannot be read: " + std::string(kLoopError));

  // Where texts come in: refused, naming the key and value or the alias, nothing written.
  struct Refusal {
    std::string method, path;
    Json body;
    unsigned status;
    std::string error;
  };
  Json many = Json::array();
  for (int i = 0; i < 100001; ++i) many.push_back(i);
  const std::string plain_before = test::read_file(data / "pipes" / "plain" / "pipe.md");
  const std::vector<Refusal> refusals = {
      {"POST", "/pipes/install", {{"source", host.url("/noon.md")}}, 400, "not a valid pipe: " + std::string(kNoonError)},
      {"POST", "/pipes/install", {{"source", host.url("/loop.md")}}, 400, "not a valid pipe: " + std::string(kLoopError)},
      {"POST", "/pipes/store/install", {{"slug", "weekdays"}}, 400,
       "failed to install pipe: not a valid pipe: invalid days entry 'weekdays' (expected mon..sun or monday..sunday)"},
      {"POST", "/pipes/store/install", {{"slug", "loop-store"}}, 400,
       "failed to install pipe: not a valid pipe: " + std::string(kLoopError)},
      {"POST", "/pipes/plain/config", {{"raw_content", kLoop}}, 400, std::string(kLoopError)},
      {"POST", "/pipes/plain/config", {{"time_range", "noon"}}, 400, std::string(kNoonError)},
      // A configuration the reader could not read back.
      {"POST", "/pipes/plain/config", {{"numbers", many}}, 400,
       "the pipe's settings hold more than 100000 values, more than a pipe.md may hold"},
      {"POST", "/pipes/off/enable", {{"enabled", true}}, 200,
       "pipe 'off': invalid days entry 'weekdays' (expected mon..sun or monday..sunday)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path + " " + r.body.dump().substr(0, 80));
    const test::HttpReply reply = call(engine, r.method, r.path, r.body);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_EQ(json_of(reply)["error"], r.error) << reply.body;
  }
  for (const char* name : {"loop-store", "weekdays"}) EXPECT_FALSE(fs::exists(data / "pipes" / name)) << name;
  EXPECT_EQ(test::read_file(data / "pipes" / "plain" / "pipe.md"), plain_before);
  EXPECT_EQ(pipe_of(engine, "off")["config"]["enabled"], false);
  // Every folder holding a pipe.md is listed, the built-in pipes with the hand-written ones.
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(data / "pipes")) folders += fs::exists(entry.path() / "pipe.md");
  EXPECT_EQ(json_of(call(engine, "GET", "/pipes"))["data"].size(), folders);

  // The broken pipe mended through the configuration is the mended pipe at once.
  ASSERT_EQ(json_of(call(engine, "POST", "/pipes/loop/config", {{"raw_content", "---\nschedule: daily\n---\n\nMended.\n"}}))["success"],
            true);
  const Json mended = pipe_of(engine, "loop");
  EXPECT_TRUE(mended["load_error"].is_null()) << mended.dump();
  EXPECT_EQ(mended["prompt_body"], "Mended.");
  EXPECT_EQ(call(engine, "GET", "/health").status, 200u);
  EXPECT_TRUE(engine.stop()) << "the engine did not end cleanly";
}

// A pipe folder named with a line break is refused by its name; whatever names a log line
// carries, it stays one line.
TEST(PipeTextsE2e, ANameWithALineBreakIsRefusedAndForgesNoLogLine) {
  test::TempDir root("gb-pipe-names");
  const fs::path data = root.path() / "data";
  const fs::path source = root.path() / "evil\nline";
  fs::create_directories(source);
  std::ofstream(source / "pipe.md") << "---\nschedule: manual\n---\nhi\n";
  // Written by hand, such a folder is still listed; falling due without an agent, it is named
  // in a warning, escaped.
  write_pipe(data, "hand\nmade", "---\nschedule: every 1h\nenabled: true\n---\nhi\n");
  test::EngineHarness engine(data, {"--disable-vision", "--disable-audio"}, private_env(root.path()));
  const test::HttpReply refused = call(engine, "POST", "/pipes/install", {{"source", source.string()}});
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(json_of(refused)["error"], "invalid pipe name 'evil\nline'");
  EXPECT_FALSE(fs::exists(data / "pipes" / "evil\nline"));
  EXPECT_EQ(call(engine, "GET", "/pipes").status, 200u);
  std::string log;
  ASSERT_TRUE(test::wait_until([&] {
    log += engine.drain();
    return log.find("pipe 'hand\\nmade' not run: ") != std::string::npos;
  }, std::chrono::seconds(20))) << log;
  EXPECT_EQ(log.find("\nmade"), std::string::npos) << "a line of its own begins with the name's second half:\n" << log;
}

// Two engines of one user through the loopback sync service. B took `alpha` over (switched
// off) and limited it; A then edits it, switched on and unlimited there, and pushes: B's pull
// brings A's prompt, while `alpha` stays off on B with B's limits. A pipe that comes in with a
// limit that does not read is refused by name; one just pulled is found at once, even right
// after a listing.
TEST(PipeTextsE2e, ASyncedPipeKeepsThisDevicesSwitchAndLimitsAndIsFoundOncePulled) {
  GLIMMERBOX_REQUIRE_TOOL("python3");
  test::FakeSyncService fake("correct horse battery");
  test::TempDir root("gb-pipe-sync");
  const fs::path dir_a = root.path() / "a";
  const fs::path dir_b = root.path() / "b";
  write_pipe(dir_a, "alpha", "---\nschedule: manual\nenabled: true\n---\n\nFirst prompt.\n");
  Env env_a = private_env(root.path() / "env-a");
  Env env_b = private_env(root.path() / "env-b");
  env_a.emplace_back("GLIMMERBOX_SYNC_API_URL", fake.url());
  env_b.emplace_back("GLIMMERBOX_SYNC_API_URL", fake.url());
  test::EngineHarness a(dir_a, {"--disable-vision", "--disable-audio"}, env_a);
  test::EngineHarness b(dir_b, {"--disable-vision", "--disable-audio"}, env_b);
  const Json sign_in = {{"token", "user-token"}, {"password", "correct horse battery"}};
  ASSERT_EQ(call(a, "POST", "/sync/init", sign_in).status, 200u);
  ASSERT_EQ(json_of(call(a, "POST", "/sync/pipes/push"))["success"], true);
  ASSERT_EQ(call(b, "POST", "/sync/init", sign_in).status, 200u);

  // Listed just before: the pull's reload must not be the one the list just made.
  ASSERT_EQ(call(b, "GET", "/pipes").status, 200u);
  const Json first = json_of(call(b, "POST", "/sync/pipes/pull"));
  ASSERT_EQ(first["success"], true) << first.dump();
  Json alpha = pipe_of(b, "alpha");
  ASSERT_TRUE(alpha.is_object()) << "the pipe just pulled is not found";
  EXPECT_EQ(alpha["config"]["enabled"], false);
  // B's user limits it and leaves it off.
  ASSERT_EQ(json_of(call(b, "POST", "/pipes/alpha/config", {{"allow_apps", {"Slack"}}, {"time_range", "09:00-17:00"}}))["success"],
            true);

  // A edits it later, and adds a pipe whose limit does not read and one that is fine.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later modification time
  write_pipe(dir_a, "alpha", "---\nschedule: every 2h\nenabled: true\ndeny_apps: [Mail]\n---\n\nSecond prompt.\n");
  write_pipe(dir_a, "noon", "---\nschedule: manual\ntime_range: noon\n---\n\nx\n");
  write_pipe(dir_a, "beta", "---\nschedule: every 1h\nenabled: true\n---\n\nBeta.\n");
  ASSERT_EQ(json_of(call(a, "POST", "/sync/pipes/push"))["success"], true);

  ASSERT_EQ(call(b, "GET", "/pipes").status, 200u);
  const Json second = json_of(call(b, "POST", "/sync/pipes/pull"));
  EXPECT_EQ(second["success"], false) << second.dump();
  EXPECT_EQ(second["errors"], Json::array({"pipe 'noon' not taken from sync: " + std::string(kNoonError)})) << second.dump();
  alpha = pipe_of(b, "alpha");
  ASSERT_TRUE(alpha.is_object());
  EXPECT_EQ(alpha["prompt_body"], "Second prompt.");
  EXPECT_EQ(alpha["config"]["schedule"], "every 2h");
  EXPECT_EQ(alpha["config"]["enabled"], false) << alpha.dump();
  EXPECT_EQ(alpha["config"]["allow_apps"], Json::array({"Slack"}));
  EXPECT_EQ(alpha["config"]["time_range"], "09:00-17:00");
  EXPECT_FALSE(alpha["config"].contains("deny_apps"));
  const Json beta = pipe_of(b, "beta");
  ASSERT_TRUE(beta.is_object()) << "the pipe just pulled is not found";
  EXPECT_EQ(beta["config"]["enabled"], false);
  EXPECT_FALSE(fs::exists(dir_b / "pipes" / "noon"));
  // Nothing ran on B: each pipe that came is off there.
  EXPECT_TRUE(executions_of(b, "alpha").empty());
  EXPECT_TRUE(executions_of(b, "beta").empty());
}

}  // namespace
}  // namespace glimmerbox::engine
