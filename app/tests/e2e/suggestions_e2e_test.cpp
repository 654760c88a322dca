// Suggestions over the real engine: a synthetic recording whose last frames are from the last
// minutes, the engine's interface on a free port, a loopback model service, and the application
// started on its own configuration. Its scheduler's first run asks the model with the day's
// activity and tags the recent frames; the cache command returns the four questions; with the
// model gone the templates of the mode come back. A recording paused for an hour gets no tags.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fake_shell.h"
#include "headless_app_options.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/app/suggestions.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/synthetic/generator.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using test::wait_until;

class SuggestionsE2e : public test::MigratedDatabaseTest {
 protected:
  // A day of 1,440 frames whose last one is from about now (the generator spreads a day's
  // frames over 08:00-20:00 of it, so the day ends four hours after the last frame).
  void record_until(base::Timestamp last_frame) {
    synthetic::GeneratorOptions options;
    options.days = 1;
    options.frames = 1440;
    options.transcriptions = 20;
    options.speakers = 2;
    options.ui_events = 0;
    options.meetings = 0;
    options.memories = 0;
    options.tagged_frames = 0;
    options.tagged_audio_chunks = 0;
    options.content.chinese_share = 0;
    options.content.words_per_frame = 40;
    options.end = last_frame + 4h;
    auto generated = runtime_.block_on(synthetic::generate(*db_, options));
    ASSERT_TRUE(generated) << generated.error().message;
  }
  void start_engine() {
    server_ = test::start_in_process_server(runtime_, dir_, db_);
    ASSERT_NE(server_, nullptr);
    engine_url_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  test::TempDir home_{"gb-suggestions-e2e"};
  test::ScopedEnv data_dir_{"GLIMMERBOX_DATA_DIR", home_.path().string()};
  std::unique_ptr<engine::server::HttpServer> server_;
  std::string engine_url_;
};

TEST_F(SuggestionsE2e, SchedulerAsksTheModelWithTheDaysActivityThenTheTemplatesWhenItIsGone) {
  record_until(base::now_utc() - 5s);
  const std::string now = base::format_rfc3339(base::now_utc());
  exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (900001, 'c.mp4', '" + now + "')");
  exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
       "is_input_device) VALUES (900001, 0, '" + now + "', 'let us ship the parser today', 'mic', 1)");
  start_engine();

  std::mutex mutex;
  std::vector<std::string> prompts;
  std::atomic<bool> model_up{true};
  test::LoopbackHttpServer model([&](const test::ReceivedRequest& r, test::LoopbackHttpServer::Connection& c) {
    if (!model_up) return c.respond(503, "down");
    if (r.target == "/ai/status") return c.respond(200, R"({"available":true})");
    {
      std::lock_guard lock(mutex);
      prompts.push_back(Json::parse(r.body)["messages"][0]["content"]);
    }
    const Json content = {{"suggestions", {"summarize my parser work", "show my terminal errors",
                                           "list the pages i read", "what did the team say"}},
                          {"tags", {"Coding", "parser"}}};
    c.respond(200, Json{{"choices", Json::array({{{"message", {{"content", content.dump()}}}}})}}.dump());
  });

  base::Runtime app_runtime;
  fakes::FakeShell shell;
  CommandDispatcher dispatcher(shell, app_runtime);
  DesktopAppOptions options = fakes::headless_app_options();
  options.suggestions.engine_url = [url = engine_url_] { return url; };
  options.suggestions.model_url = [url = model.url("")] { return url; };
  options.suggestions.first_delay = 200ms;
  // The run itself is what is shown here; the measurement has its own test.
  options.suggestions.is_cpu_idle = [] { return true; };
  test::LogCapture log("brindlewood::suggestions");
  DesktopApp app(shell, app_runtime, dispatcher, std::move(options));
  ASSERT_TRUE(app.setup());
  dispatcher.install();
  const std::string page = shell.window("onboarding") ? "onboarding" : "home";

  Json cached;
  ASSERT_TRUE(wait_until([&] {
    cached = Json::parse(*shell.invoke(page, "get_cached_suggestions", "{}", 10s));
    return cached["aiGenerated"] == true;
  }, 60s)) << cached.dump();
  EXPECT_EQ(cached["suggestions"].size(), 4u);
  EXPECT_EQ(cached["suggestions"][0], "summarize my parser work");
  EXPECT_EQ(cached["tags"], Json::parse(R"(["coding","parser"])"));

  // The prompt carries the recorded applications, the speech and screen text of the last minutes.
  std::string prompt;
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(prompts.empty());
    prompt = prompts.front();
  }
  EXPECT_NE(prompt.find("Activity mode: " + cached["mode"].get<std::string>()), std::string::npos);
  const std::size_t apps = prompt.find("Apps (last 30min):\n  ");
  ASSERT_NE(apps, std::string::npos) << prompt;
  const std::size_t speech = prompt.find("Recent audio/speech:\n  [");
  ASSERT_NE(speech, std::string::npos) << prompt;
  EXPECT_NE(prompt.find("] let us ship the parser today\n", speech), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.find("Screen content (accessibility):\n  [") != std::string::npos ||
              prompt.find("Screen text (OCR):\n  \"") != std::string::npos)
      << prompt;
  EXPECT_LE(prompt.size() - std::string(suggestions::instruction_text("en")).size(), 4500u + 200u);

  // The tags reach the newest frames (at most ten, all of the last ten minutes).
  ASSERT_TRUE(wait_until([&] { return log.count_starting("info: suggestions: tagged ") == 1; }, 60s))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("info: suggestions: tagged 10/10 frames with 2 tags")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(test::scalar(runtime_, *db_,
                         "SELECT COUNT(DISTINCT vt.vision_id) FROM vision_tags vt JOIN tags t ON t.id = vt.tag_id "
                         "WHERE t.name = 'parser'"),
            "10");
  EXPECT_EQ(test::scalar(runtime_, *db_,
                         "SELECT COUNT(*) FROM vision_tags vt JOIN tags t ON t.id = vt.tag_id JOIN frames f ON "
                         "f.id = vt.vision_id WHERE t.name = 'parser' AND datetime(f.timestamp) < datetime('now', '-10 minutes')"),
            "0")
      << "only frames of the last ten minutes";

  // The model gone: a forced run answers the templates of the same mode.
  model_up = false;
  const Json fallback = Json::parse(*shell.invoke(page, "force_regenerate_suggestions", "{}", 60s));
  EXPECT_EQ(fallback["aiGenerated"], false);
  EXPECT_EQ(fallback["mode"], cached["mode"]);
  ASSERT_FALSE(fallback["suggestions"].empty());
  suggestions::ActivitySnapshot snapshot = suggestions::take_activity_snapshot(engine_url_);
  EXPECT_EQ(fallback["suggestions"], Json(suggestions::template_suggestions(snapshot).suggestions));
  EXPECT_EQ(Json::parse(*shell.invoke(page, "get_cached_suggestions", "{}", 10s)), fallback);
  app.shutdown();
}

TEST_F(SuggestionsE2e, SnapshotCountsMatchTheDatabaseAndAPausedRecordingGetsNoTags) {
  record_until(base::now_utc() - 1h);  // nothing in the last hour
  start_engine();
  const suggestions::ActivitySnapshot idle = suggestions::take_activity_snapshot(engine_url_);
  EXPECT_TRUE(idle.apps.empty());
  EXPECT_EQ(idle.mode, suggestions::ActivityMode::kIdle);
  test::LogCapture log("brindlewood::suggestions");
  suggestions::tag_recent_frames(engine_url_, {"idle"});
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(test::scalar(runtime_, *db_, "SELECT COUNT(*) FROM vision_tags"), "0");
  EXPECT_EQ(suggestions::build_activity_context(engine_url_, {}, {}), "Apps (last 30min):\n\nWindows:\n");

  // Frames of the last minutes: the snapshot's counts are the database's.
  record_until(base::now_utc() - 5s);
  const suggestions::ActivitySnapshot busy = suggestions::take_activity_snapshot(engine_url_);
  ASSERT_FALSE(busy.apps.empty());
  std::int64_t counted = 0;
  for (const auto& app : busy.apps) counted += app.cnt;
  EXPECT_EQ(std::to_string(counted),
            test::scalar(runtime_, *db_,
                         "SELECT COUNT(*) FROM frames WHERE julianday(timestamp) > julianday('now', '-30 minutes') "
                         "AND app_name NOT IN ('', 'glimmerbox', 'brindlewood')"));
}

// The time windows' start: rows of every stored time form (fractions of none, 3, 6 and 9
// digits up to the last nanosecond of a second, "+00:00" or "Z", and datetime()'s own form),
// each second around it, are counted exactly as the datetime() comparison beside the index
// bound counted them.
TEST_F(SuggestionsE2e, RowsAtTheWindowsStartCountAsDatetimeDecides) {
  start_engine();
  const auto start = std::chrono::floor<std::chrono::seconds>(base::now_utc() - 30min);
  const std::vector<std::chrono::nanoseconds> fractions = {0ns, 1000ns, 500ms, 999ms, 999'499'999ns,
                                                           999'500'000ns, 999'999ns * 1000, 999'999'999ns};
  std::string values;
  std::size_t rows = 0;
  const auto add = [&](const std::string& timestamp) {
    values += std::string(values.empty() ? "" : ",") + "('" + timestamp + "', 'edge', 'w')";
    ++rows;
  };
  for (int second = -3; second <= 8; ++second) {
    for (const auto fraction : fractions) {
      const std::string stored = base::format_rfc3339(start + std::chrono::seconds(second) + fraction);
      add(stored);                                           // the database's own form
      add(stored.substr(0, stored.size() - 6) + "Z");        // the same instant with "Z"
    }
    std::string sqlite_form = base::format_rfc3339(start + std::chrono::seconds(second)).substr(0, 19);
    sqlite_form[10] = ' ';
    add(sqlite_form);  // datetime()'s own form, which sorts before the 'T' of the same day
  }
  exec("INSERT INTO frames (timestamp, app_name, window_name) VALUES " + values);

  // The window moves with the clock: a pair of answers counts only when both were read within
  // one second of the database's clock.
  const std::string exact =
      "SELECT COUNT(*) FROM frames WHERE app_name = 'edge' AND timestamp >= strftime('%Y-%m-%dT%H:%M:%S', 'now', "
      "'-30 minutes') AND datetime(timestamp) > datetime('now', '-30 minutes')";
  bool compared = false;
  for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
    const std::string before = test::scalar(runtime_, *db_, "SELECT strftime('%s', 'now')");
    const suggestions::ActivitySnapshot snapshot = suggestions::take_activity_snapshot(engine_url_);
    const std::string expected = test::scalar(runtime_, *db_, exact);
    if (test::scalar(runtime_, *db_, "SELECT strftime('%s', 'now')") != before) continue;
    compared = true;
    std::int64_t counted = 0;
    for (const auto& app : snapshot.apps) {
      if (app.app_name == "edge") counted = app.cnt;
    }
    EXPECT_EQ(std::to_string(counted), expected);
    // The window's start lies among the rows, so both sides of it were there to be told apart.
    EXPECT_GT(counted, 0);
    EXPECT_LT(static_cast<std::size_t>(counted), rows);
  }
  EXPECT_TRUE(compared) << "no two answers within one second of the clock in 20 attempts";
}

}  // namespace
}  // namespace glimmerbox::app
