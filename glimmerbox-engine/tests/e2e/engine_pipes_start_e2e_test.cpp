// Pipes and calendar naming as a user meets them: the engine brought up through its own start
// step on a data folder the settings name, with the coding agent where the application installs
// it (the default data folder's agent folder). A cron pipe that falls due runs and its agent's
// requests carry its token, which keeps it from managing pipes, locking the vault or deleting
// meetings; with the agent's install refused by the registry, /health, the pipe list and a due
// pipe's row say why; and a calendar meeting from an ICS subscription names its speakers
// without any page, from the meeting persister's own announcements.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../../glimmerbox-core/tests/fake_agent.h"
#include "glimmerbox/audio/meeting_detector.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/connect/calendar_event.h"
#include "glimmerbox/connect/ics_calendar.h"
#include "glimmerbox/core/agents/agent_status.h"
#include "glimmerbox/core/agents/installer.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/engine/host/embedded_server.h"
#include "glimmerbox/engine/server/route_table.h"
#include "glimmerbox/events/event_bus.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::engine::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

template <class F>
bool eventually(F done, std::chrono::seconds limit = 40s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The application's environment: its default data folder (where it installs the agent) and
// home, while the recording goes into another folder that the settings name.
class EnginePipesStartE2e : public core::agents::testing::FakeAgentTest {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();  // the fake agent, installed by the installer the application uses
    if (HasFatalFailure() || IsSkipped()) return;
    default_dir_.emplace("GLIMMERBOX_DATA_DIR", paths_.data_dir.string());
    home_.emplace("HOME", paths_.home->string());
  }
  void TearDown() override {
    if (handle_) engine_->runtime().block_on(stop_embedded_server(std::move(*handle_)));
    handle_.reset();
    if (engine_) engine_->shutdown();
  }

  void start(std::optional<std::string> user_name = std::nullopt) {
    EmbeddedServerConfig config;
    config.data_dir = custom_;
    config.port = 0;
    config.disable_vision = true;
    config.disable_audio = true;
    config.frame_cache_dir = dir_.path() / "frame-cache";
    config.install_coding_agent = false;  // the application installs it
    config.user_name = std::move(user_name);
    config.calendar_naming_interval = 200ms;
    engine_.emplace(2);
    auto handle = engine_->runtime().block_on(start_embedded_server(*engine_, config));
    ASSERT_TRUE(handle) << handle.error().message;
    handle_.emplace(std::move(*handle));
  }

  void add_pipe(const std::string& name, const std::string& front_matter, const Json& fake = Json::object()) {
    const fs::path folder = custom_ / "pipes" / name;
    fs::create_directories(folder);
    std::ofstream(folder / "pipe.md") << "---\n" << front_matter << "---\n\nSummarise my day.\n";
    std::ofstream(folder / "fake-pi.json") << fake.dump();
  }

  test::HttpReply call(const std::string& method, const std::string& target) {
    return test::http_request(handle_->port, method, target, "", {});
  }
  Json get_json(const std::string& target) {
    const auto reply = call("GET", target);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    return Json::parse(reply.body, nullptr, false);
  }

  std::optional<test::ScopedEnv> default_dir_;
  std::optional<test::ScopedEnv> home_;
  fs::path custom_ = dir_.path() / "custom-recordings";
  std::optional<EngineRuntime> engine_;
  std::optional<EmbeddedServerHandle> handle_;
};

TEST_F(EnginePipesStartE2e, ADueCronPipeRunsWithItsTokenOnACustomDataFolder) {
  // The folder the application installed into is the one the engine uses.
  ASSERT_EQ(core::agents::AgentPaths::from_environment().agent_dir(), paths_.agent_dir());
  ASSERT_NE(paths_.agent_dir().parent_path(), custom_);
  const fs::path answers = dir_.path() / "answers.json";
  const Json requests = Json::array({
      {{"method", "POST"}, {"path", "/pipes/cron/enable"}, {"body", {{"enabled", false}}}},
      {{"method", "POST"}, {"path", "/vault/lock"}, {"body", {{"password", "x"}}}},
      {{"method", "DELETE"}, {"path", "/meetings/1"}},
      {{"path", "/health"}},
      {{"path", "/pipes/cron/enable"}, {"method", "POST"}, {"token", ""}, {"body", {{"enabled", true}}}},
  });
  // No permission key: an unrestricted pipe, which still gets a token of its own.
  add_pipe("cron", "schedule: \"* * * * *\"\nenabled: true\n",
           Json{{"requests", requests}, {"requestsFile", answers.string()}});
  start();
  ASSERT_TRUE(eventually([&] {
    const Json rows = get_json("/pipes/cron/executions")["data"];
    return rows.size() == 1 && rows[0]["status"] != "running" && rows[0]["status"] != "queued";
  }));
  const Json rows = get_json("/pipes/cron/executions")["data"];
  EXPECT_EQ(rows[0]["status"], "completed") << rows.dump();
  EXPECT_EQ(rows[0]["trigger_type"], "scheduled");
  // The run log follows the row, in the pipe's folder of the custom data folder.
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(custom_ / "pipes" / "cron" / "logs", ec)) {
      if (entry.path().extension() == ".json") return true;
    }
    return false;
  }, 10s));

  ASSERT_TRUE(fs::exists(answers));
  const Json got = Json::parse(test::read_file(answers));
  ASSERT_EQ(got.size(), 5u) << got.dump();
  EXPECT_EQ(got[0]["status"], 403);
  EXPECT_EQ(got[0]["body"], "pipe management is not permitted for pipes");
  EXPECT_EQ(got[1]["status"], 403);
  EXPECT_EQ(got[1]["body"], "this change is not permitted for pipes");
  EXPECT_EQ(got[2]["status"], 403);
  EXPECT_EQ(got[2]["body"], "this change is not permitted for pipes");
  EXPECT_EQ(got[3]["status"], 200);
  EXPECT_EQ(Json::parse(got[3]["body"].get<std::string>())["coding_agent"]["state"], "installed");
  // Without its token the same request is the user's own (native tools keep working).
  EXPECT_EQ(got[4]["status"], 200);
  EXPECT_EQ(get_json("/pipes/cron")["data"]["config"]["enabled"], true);
}

// The user's presets and ChatGPT sign-in are where the application keeps them, the default
// data folder, while the engine records into a custom one: a run of a pipe whose preset uses the
// ChatGPT provider gets the preset's model and the signed-in token, and nothing is written
// into the custom folder in their place.
TEST_F(EnginePipesStartE2e, APipeOnACustomDataFolderRunsWithTheUsersPresetAndToken) {
  fs::create_directories(paths_.data_dir);
  std::ofstream(paths_.data_dir / "store.bin")
      << R"({"settings":{"aiPresets":[{"id":"chat","model":"gpt-5-mini","provider":"openai-chatgpt"}]}})";
  std::ofstream(paths_.data_dir / "chatgpt-oauth.json") << R"({"access_token":"chatgpt-token-7"})";
  const fs::path dump = dir_.path() / "agent-start.json";
  add_pipe("notes", "schedule: manual\npreset: [chat]\n", Json{{"dump", dump.string()}});
  start();
  const auto ran = call("POST", "/pipes/notes/run");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_TRUE(eventually([&] {
    const Json rows = get_json("/pipes/notes/executions")["data"];
    return rows.size() == 1 && rows[0]["status"] != "running" && rows[0]["status"] != "queued";
  }));
  ASSERT_TRUE(fs::exists(dump));
  const Json started = Json::parse(test::read_file(dump));
  const Json argv = started["argv"];
  const auto after = [&](const std::string& flag) -> std::string {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return argv[i + 1];
    }
    return "";
  };
  EXPECT_EQ(after("--model"), "gpt-5-mini") << argv.dump();
  EXPECT_EQ(after("--provider"), "openai-chatgpt") << argv.dump();
  EXPECT_EQ(started["env"]["OPENAI_CHATGPT_TOKEN"], "chatgpt-token-7");
  EXPECT_FALSE(fs::exists(custom_ / "store.bin")) << "no default store written beside the recordings";
}

// A pipe posts with a connection's token: its run, calling with its own token, reads the saved
// secret (kept in the keyring of a private session bus) of a connection its pipe names, while a
// page asking the same route (with an Origin, or a cross-site tag without one) and a limited pipe
// that names no connection, asking every connection route of the route table, learn only that
// it is set.
TEST_F(EnginePipesStartE2e, APipeRunReadsItsConnectionsSecretWithItsTokenAndAPageDoesNot) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gnome-keyring-daemon");
  auto bus = test::DbusSessionBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  const test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  base::ProcessOptions keyring;
  keyring.program = "gnome-keyring-daemon";
  keyring.args = {"--unlock", "--components=secrets"};
  keyring.env_changes = {{"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}, {"HOME", paths_.home->string()}};
  auto unlocked = base::run_process(keyring, 20s, "keyring-password");
  ASSERT_TRUE(unlocked && unlocked->status.code == 0) << (unlocked ? unlocked->err : unlocked.error().message);
  ASSERT_TRUE((*bus)->wait_for_name("org.freedesktop.secrets"));

  const fs::path answers = dir_.path() / "answers.json";
  add_pipe("poster", "schedule: manual\nconnections: [telegram]\n",
           Json{{"requests", Json::array({{{"path", "/connections/telegram"}}})}, {"requestsFile", answers.string()}});
  const fs::path limited_answers = dir_.path() / "limited-answers.json";
  Json every_route = Json::array();
  for (const server::RouteSpec& route : server::route_table()) {
    if (!route.path.starts_with("/connections")) continue;
    const std::string pattern(route.path);
    const auto param = pattern.find(":id");
    for (const std::string id : {"telegram", "%74elegram", "slack"}) {
      Json request = {{"method", route.method},
                      {"path", param == std::string::npos ? pattern : pattern.substr(0, param) + id + pattern.substr(param + 3)}};
      if (route.method == "PUT" || route.method == "POST") request["body"] = {{"credentials", Json::object()}};
      every_route.push_back(std::move(request));
      if (param == std::string::npos) break;
    }
  }
  add_pipe("atlas", "schedule: manual\nallow_apps: [Atlas]\n",
           Json{{"requests", every_route}, {"requestsFile", limited_answers.string()}});
  start();
  const auto put = test::http_request(handle_->port, "PUT", "/connections/telegram",
                                      R"({"credentials":{"bot_token":"4242:Secret","chat_id":"-100"}})",
                                      {{"Content-Type", "application/json"}});
  ASSERT_EQ(put.status, 200u) << put.body;
  const Json hidden = Json::parse(R"({"credentials":{"chat_id":"-100"},"secrets_set":["bot_token"]})");
  const auto page = test::http_request(handle_->port, "GET", "/connections/telegram", "", {{"Origin", "app://localhost"}});
  EXPECT_EQ(Json::parse(page.body), hidden);
  const auto tag = test::http_request(handle_->port, "GET", "/connections/telegram", "",
                                      {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}});
  EXPECT_EQ(Json::parse(tag.body), hidden);

  const auto finished = [&](const std::string& pipe) {
    return eventually([&] {
      const Json rows = get_json("/pipes/" + pipe + "/executions")["data"];
      return rows.size() == 1 && rows[0]["status"] != "running" && rows[0]["status"] != "queued";
    });
  };
  ASSERT_EQ(call("POST", "/pipes/atlas/run").status, 200u);
  ASSERT_TRUE(finished("atlas"));
  ASSERT_TRUE(fs::exists(limited_answers));
  const Json limited = Json::parse(test::read_file(limited_answers));
  ASSERT_EQ(limited.size(), every_route.size()) << limited.dump();
  for (std::size_t i = 0; i < limited.size(); ++i) {
    const std::string asked = every_route[i]["method"].get<std::string>() + " " + every_route[i]["path"].get<std::string>();
    EXPECT_EQ(limited[i]["body"].get<std::string>().find("4242:Secret"), std::string::npos) << asked << ": " << limited[i].dump();
    if (asked == "GET /connections/telegram" || asked == "GET /connections/%74elegram") {
      EXPECT_EQ(Json::parse(limited[i]["body"].get<std::string>()), hidden) << asked;
    }
  }

  ASSERT_EQ(call("POST", "/pipes/poster/run").status, 200u);
  ASSERT_TRUE(finished("poster"));
  ASSERT_TRUE(fs::exists(answers));
  const Json got = Json::parse(test::read_file(answers));
  ASSERT_EQ(got.size(), 1u) << got.dump();
  EXPECT_EQ(got[0]["status"], 200);
  EXPECT_EQ(Json::parse(got[0]["body"].get<std::string>()),
            Json::parse(R"({"credentials":{"bot_token":"4242:Secret","chat_id":"-100"},"secrets_set":[]})"));
}

TEST_F(EnginePipesStartE2e, WithTheAgentRefusedByTheRegistryEveryReaderAndADuePipeSayWhy) {
  // The application's install, refused: the package is not in this registry.
  fs::remove_all(paths_.agent_dir());
  test::LoopbackHttpServer registry([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(404, R"({"error":"Not found"})", {{"Content-Type", "application/json"}});
  });
  paths_.install_env.emplace_back("NPM_CONFIG_REGISTRY", registry.url("/"));
  ASSERT_FALSE(core::agents::install_agent(paths_, paths_.package.spec()));
  const core::agents::AgentStatus status = core::agents::read_agent_status(paths_);
  ASSERT_EQ(status.state, core::agents::AgentState::kFailed);
  // One plain sentence for every reader; the registry's answer is the detail beside it.
  ASSERT_EQ(status.reason(), "The coding agent " + paths_.package.spec() +
                                 " could not be installed: the package registry does not have it.");
  ASSERT_NE(status.error.value_or("").find("404"), std::string::npos) << status.error.value_or("");

  add_pipe("hourly", "schedule: every 1h\n");
  start();
  const Json health = get_json("/health");
  EXPECT_EQ(health["coding_agent"]["state"], "failed");
  EXPECT_EQ(health["coding_agent"]["reason"], status.reason());
  EXPECT_EQ(health["coding_agent"]["error"], *status.error);
  const Json listing = get_json("/pipes");
  EXPECT_EQ(listing["agent"]["state"], "failed");
  EXPECT_EQ(listing["agent"]["reason"], status.reason());
  EXPECT_EQ(listing["agent"]["error"], *status.error);
  // The due run's row is written queued before the scheduler finds the agent missing: wait for
  // its end, not its start.
  Json row;
  ASSERT_TRUE(eventually([&] {
    const Json rows = get_json("/pipes/hourly/executions")["data"];
    if (rows.size() != 1 || rows[0]["status"] == "queued" || rows[0]["status"] == "running") return false;
    row = rows[0];
    return true;
  }));
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error_type"], "agent_unavailable");
  EXPECT_EQ(row["error_message"], status.reason());
  // A run asked for by hand says the same.
  const Json run = Json::parse(call("POST", "/pipes/hourly/run").body);
  EXPECT_EQ(run["error"], "agent 'pi' cannot run: " + status.reason());
}

TEST_F(EnginePipesStartE2e, ACalendarMeetingFromAnIcsSubscriptionNamesItsSpeakersWithNoPageOpen) {
  start("Ada Lovelace");
  // The subscription's text as the ICS poller downloads it, parsed and published as it does.
  const base::Timestamp now = base::now_utc();
  const auto ics_time = [](base::Timestamp t) {
    std::string text = base::format_rfc3339(t);  // 2026-03-04T09:30:00Z or with a fraction
    std::string out;
    for (char c : text.substr(0, 19)) {
      if (c != '-' && c != ':') out += c;
    }
    return out + "Z";
  };
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:one\r\n"
                          "DTSTART:" + ics_time(now - 5min) + "\r\nDTEND:" + ics_time(now + 30min) +
                          "\r\nSUMMARY:Design review\r\n"
                          "ATTENDEE;CN=Ada Lovelace:mailto:ada@example.com\r\n"
                          "ATTENDEE;CN=Charles Babbage:mailto:charles@example.com\r\n"
                          "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::vector<connect::CalendarEvent> batch = connect::parse_ics_events(ics, "work", {.now = now});
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_EQ(batch[0].attendees.size(), 2u);
  // The other attendee is named exactly as the subscription gives it.
  const std::string other = batch[0].attendees[1];
  ASSERT_NE(other.find("harles"), std::string::npos) << other;
  // Sound on the line, as the audio pipeline reports it to the detector.
  handle_->meeting_detector->record_audio_activity(audio::DeviceType::kInput);
  handle_->meeting_detector->record_audio_activity(audio::DeviceType::kOutput);
  ASSERT_TRUE(eventually([&] {
    (void)events::init_event_bus()->send(connect::kCalendarEventsEvent, batch);
    return handle_->meeting_detector->current_calendar_meeting().has_value();
  }, 10s));

  base::Runtime runtime;
  auto db = runtime.block_on(db::DatabaseManager::create((custom_ / "db.sqlite").string()));
  ASSERT_TRUE(db) << db.error().message;
  const auto exec = [&](const std::string& sql) {
    auto r = runtime.block_on((*db)->write_pool->run([sql](db::Connection& c) { return c.execute(sql); }));
    ASSERT_TRUE(r) << r.error().message;
  };
  const auto scalar = [&](const std::string& sql) {
    auto r = runtime.block_on((*db)->read_pool->run([sql](db::Connection& c) -> base::Result<std::string> {
      auto statement = c.query(sql);
      if (!statement) return base::fail(std::move(statement.error()));
      auto more = statement->step();
      if (!more || !*more) return std::string();
      return statement->row().get<std::string>(0).value_or("");
    }));
    return r ? *r : std::string();
  };
  // The persister opens the calendar meeting within a pass (5 s) and announces it.
  ASSERT_TRUE(eventually([&] { return scalar("SELECT detection_source FROM meetings") == "calendar"; }, 20s));
  exec("INSERT INTO speakers (id, name) VALUES (11, NULL), (12, NULL)");
  for (int i = 0; i < 6; ++i) {
    const bool input = i < 3;
    const std::string when = base::format_rfc3339(base::now_utc());
    exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (" + std::to_string(100 + i) + ", 'c" +
         std::to_string(i) + ".mp4', '" + when + "')");
    exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, speaker_id, "
         "is_input_device) VALUES (" + std::to_string(100 + i) + ", 0, '" + when + "', 'words', " +
         (input ? "11" : "12") + ", " + (input ? "1" : "0") + ")");
  }
  EXPECT_TRUE(eventually([&] {
    return scalar("SELECT group_concat(id || '=' || IFNULL(name, ''), ',') FROM speakers WHERE id IN (11, 12)") ==
           "11=Ada Lovelace,12=" + other;
  }, 20s)) << scalar("SELECT group_concat(id || '=' || IFNULL(name, ''), ',') FROM speakers");
  db->reset();
  runtime.shutdown();
}

}  // namespace
}  // namespace glimmerbox::engine::host
