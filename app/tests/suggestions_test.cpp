// Activity suggestions against a scripted engine: the mode of a snapshot, the templates, the
// model's answer, the context's budget, the tagging of recent frames, the cache commands and the
// scheduler's processor check.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "fake_shell.h"
#include "glimmerbox/app/suggestions.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/log_capture.h"

namespace glimmerbox::app::suggestions {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---- The mode.

TEST(ActivityMode, DecidedByTheShareOfEachCategory) {
  struct Case {
    std::vector<AppActivity> apps;
    std::vector<WindowActivity> windows;
    ActivityMode mode;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{}, {}, ActivityMode::kIdle, "nothing recorded"},
      {{{"Finder", 0}}, {}, ActivityMode::kIdle, "all counts zero"},
      {{{"zoom", 5}, {"Finder", 95}}, {}, ActivityMode::kIdle, "5 % is not above 5 %, and below 15 %"},
      {{{"zoom", 6}, {"cursor", 94}}, {}, ActivityMode::kMeeting, "6 % of meeting wins over coding"},
      {{{"Visual Studio Code", 20}, {"Finder", 80}}, {}, ActivityMode::kCoding, "lower-cased exact name; 20 %"},
      {{{"Code - Insiders", 50}, {"Finder", 50}}, {}, ActivityMode::kIdle, "no exact match: no category"},
      {{{"Obsidian", 15}, {"Finder", 85}}, {}, ActivityMode::kWriting, "exactly 15 % stands"},
      {{{"Google Chrome", 10}, {"Finder", 90}},
       {{"Google Chrome", "Inbox (3) - Gmail", 30}},
       ActivityMode::kCommunication,
       "a mail tab counts once for communication"},
      {{{"Google Chrome", 100}}, {{"Google Chrome", "slack | meet.google.com", 10}}, ActivityMode::kMeeting,
       "a meeting domain in a browser title"},
      {{{"Finder", 100}}, {{"Finder", "slack notes", 50}}, ActivityMode::kIdle, "titles count only in browsers"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_activity_mode(c.apps, c.windows), c.mode) << c.why;
  // A tie between two categories picks one of them, never idle.
  const ActivityMode tie = classify_activity_mode({{"cursor", 50}, {"google chrome", 50}}, {});
  EXPECT_TRUE(tie == ActivityMode::kCoding || tie == ActivityMode::kBrowsing);
}

// ---- Templates.

ActivitySnapshot snapshot_of(ActivityMode mode, std::vector<std::string> apps, std::vector<WindowActivity> windows = {}) {
  ActivitySnapshot s;
  s.mode = mode;
  s.app_names = std::move(apps);
  s.windows = std::move(windows);
  return s;
}

TEST(Templates, EachModeNamesWhatTheSnapshotHolds) {
  struct Case {
    ActivitySnapshot snapshot;
    std::vector<std::string> suggestions;
  };
  const std::string forty(40, 'x');
  const std::string thirty_five(35, 'y');
  const std::vector<Case> cases = {
      {snapshot_of(ActivityMode::kIdle, {}),
       {"what did I work on in the last hour?", "summarize my day so far", "which apps did I use most today?"}},
      {snapshot_of(ActivityMode::kIdle, {"Finder", "Slack"}, {{"Slack", "general", 10}}),
       {"what did I work on in the last hour?", "what was I doing in Slack?", "summarize \"general\"",
        "summarize my day so far"}},
      {snapshot_of(ActivityMode::kIdle, {}, {{"Code", "New Tab", 3}, {"Code", "short", 2}, {"Code", forty, 1}}),
       {"what did I work on in the last hour?", "summarize \"" + std::string(32, 'x') + "...\"",
        "summarize my day so far", "which apps did I use most today?"}},
      {snapshot_of(ActivityMode::kCoding, {"Cursor", "Warp"}),
       {"summarize my coding session", "any errors or warnings in my terminal?", "what files did I edit in Cursor?",
        "what commands did I run in Warp?"}},
      {snapshot_of(ActivityMode::kCoding, {"Visual Studio Code"}),
       {"summarize my coding session", "any errors or warnings in my terminal?"}},
      {snapshot_of(ActivityMode::kCommunication, {"Slack"},
                   {{"Slack", "a", 1}, {"Slack", "b", 1}, {"Slack", "c", 1}, {"WhatsApp", "d", 1}}),
       {"summarize my conversations", "what did I discuss on Slack?", "what did I discuss on WhatsApp?",
        "any messages I need to reply to?"}},
      {snapshot_of(ActivityMode::kCommunication, {"Arc"}, {{"Arc", "(3) general - slack", 1}}),
       {"summarize my conversations", "what did I discuss on (3)?", "any messages I need to reply to?"}},
      {snapshot_of(ActivityMode::kBrowsing, {"Arc"},
                   {{"Arc", "Zoom meeting - zoom.us", 1}, {"Arc", "Gmail inbox", 1}, {"Arc", thirty_five, 1}}),
       {"summarize the pages I browsed", "what was I reading on \"" + thirty_five + "\"?",
        "how much time did I spend browsing?"}},
      {snapshot_of(ActivityMode::kVideoEditing, {"Finder", "CapCut"}),
       {"how long was my CapCut session?", "what project was I editing?", "summarize my editing timeline"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(template_suggestions(c.snapshot).suggestions, c.suggestions) << mode_text(c.snapshot.mode);
  }
  EXPECT_EQ(template_suggestions(snapshot_of(ActivityMode::kIdle, {})).tags, std::vector<std::string>{"idle"});
  EXPECT_EQ(template_suggestions(snapshot_of(ActivityMode::kBrowsing,
                                             {"Google Chrome", "Visual Studio Code", "Slack", "Zoom"}))
                .tags,
            (std::vector<std::string>{"browsing", "google-chrome", "visual-studio-code", "slack"}));
}

// ---- The model's answer.

TEST(ModelAnswer, ObjectFencedOrInProseElseAListOfTexts) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> suggestions;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"suggestions\":[\"a\"],\"tags\":[\"x\"]}\n```\n", std::vector<std::string>{"a"}, {"x"}},
      {"Here you go: {\"suggestions\":[\"a\",\"b\",\"c\",\"d\",\"e\"],\"tags\":[\"Debugging\",\"Coding\"]}",
       std::vector<std::string>{"a", "b", "c", "d"}, {"debugging", "coding"}},
      {R"({"suggestions": [1, "x"], "tags": []})", std::vector<std::string>{"x"}, {}},
      {R"(["one", "two"])", std::vector<std::string>{"one", "two"}, {}},
      {R"({"suggestions": []} then ["a"])", std::nullopt, {}},
      {R"(["one", 2])", std::nullopt, {}},
      {"no json at all", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::optional<ModelAnswer> answer = parse_model_answer(c.text);
    ASSERT_EQ(answer.has_value(), c.suggestions.has_value()) << c.text;
    if (!answer) continue;
    EXPECT_EQ(answer->suggestions, *c.suggestions) << c.text;
    EXPECT_EQ(answer->tags, c.tags) << c.text;
  }
}

TEST(SuggestionsResult, JsonKeepsItsMemberOrder) {
  SuggestionsResult r{{"q"}, "2026-01-01T00:00:00+00:00", "coding", true, {"t"}};
  EXPECT_EQ(r.to_json().dump(),
            R"({"suggestions":["q"],"generatedAt":"2026-01-01T00:00:00+00:00","mode":"coding","aiGenerated":true,"tags":["t"]})");
}

// ---- Against a scripted engine and model service.

// Answers /raw_sql by the first marker its query holds; other paths by `routes`.
class ScriptedEngine {
 public:
  ScriptedEngine()
      : server_([this](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
          std::lock_guard lock(mutex_);
          if (request.target == "/raw_sql") {
            const std::string query = Json::parse(request.body)["query"];
            for (const auto& [marker, rows] : sql_) {
              if (query.find(marker) != std::string::npos) return c.respond(200, rows.dump());
            }
            return c.respond(200, "[]");
          }
          for (const auto& [prefix, answer] : routes_) {
            if (request.target.starts_with(prefix)) return c.respond(answer.first, answer.second);
          }
          c.respond(404, "not found");
        }) {}

  void rows(std::string marker, Json rows) {
    std::lock_guard lock(mutex_);
    sql_.emplace_back(std::move(marker), std::move(rows));
  }
  void route(std::string prefix, int status, std::string body) {
    std::lock_guard lock(mutex_);
    routes_[std::move(prefix)] = {status, std::move(body)};
  }
  [[nodiscard]] std::string url() const { return server_.url(""); }
  [[nodiscard]] std::vector<test::ReceivedRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> sql_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  test::LoopbackHttpServer server_;
};

constexpr const char* kApps = "GROUP BY app_name ORDER";
constexpr const char* kWindows = "GROUP BY app_name, window_name";
constexpr const char* kAudio = "FROM audio_transcriptions";
constexpr const char* kAccessibilityCount = "accessibility_text != ''";
constexpr const char* kAccessibility = "SUBSTR(accessibility_text";
constexpr const char* kOcr = "FROM ocr_text";
constexpr const char* kRecentFrames = "SELECT id FROM frames";

TEST(ActivityContext, EmptyEngineGivesTheBareHeadings) {
  ScriptedEngine engine;
  EXPECT_EQ(build_activity_context(engine.url(), {}, {}), "Apps (last 30min):\n\nWindows:\n");
  EXPECT_EQ(build_activity_context("http://127.0.0.1:1", {}, {}), "Apps (last 30min):\n\nWindows:\n");
}

TEST(ActivityContext, SectionsFollowTheirRulesAndTheBudget) {
  ScriptedEngine engine;
  engine.rows(kAudio, Json::parse(R"([{"transcription":"  hello there team  ","device":"mic","speaker_name":null},
                                      {"transcription":"second line said","device":"mic","speaker_name":"Ana"}])"));
  engine.rows(kAccessibilityCount, Json::parse(R"([{"cnt":6}])"));
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "\u0436";  // 2 bytes each
  engine.rows(kAccessibility, Json{{{"app_name", "Notes"}, {"window_name", "w"}, {"snippet", "line one\nline two " + long_text}}});
  engine.rows(kOcr, Json::parse(R"([{"snippet":"never used while accessibility text is there"}])"));
  const std::string title51(51, 't');
  const std::string text = build_activity_context(engine.url(), {{"Notes", 7}}, {{"Notes", title51, 7}, {"Notes", std::string(50, 'u'), 1}});
  // 18 bytes of Latin text, then whole two-byte letters up to 150 bytes.
  std::string kept = "line one line two ";
  for (int i = 0; i < 66; ++i) kept += "\u0436";
  EXPECT_EQ(text, "Apps (last 30min):\n  Notes (7)\n\nWindows:\n  Notes \u2014 " + std::string(47, 't') +
                      "...\n  Notes \u2014 " + std::string(50, 'u') +
                      "\n\nRecent audio/speech:\n  [unknown] hello there team\n  [Ana] second line said\n\n"
                      "Screen content (accessibility):\n  [Notes] " + kept);
}

TEST(ActivityContext, OcrWhenFewAccessibilityFramesAndNothingPastTheBudget) {
  ScriptedEngine engine;
  engine.rows(kAudio, Json::parse(R"([{"transcription":"this line is longer than a third of nothing","device":"mic"}])"));
  engine.rows(kAccessibilityCount, Json::parse(R"([{"cnt":5}])"));
  engine.rows(kOcr, Json::parse(R"([{"snippet":" first\nsecond "}])"));
  EXPECT_EQ(build_activity_context(engine.url(), {}, {}),
            "Apps (last 30min):\n\nWindows:\n\nRecent audio/speech:\n  [unknown] this line is longer than a third of "
            "nothing\n\nScreen text (OCR):\n  \"first\nsecond\"");
  // Applications and windows that use the whole budget leave the headings alone.
  std::vector<AppActivity> apps;
  std::vector<WindowActivity> windows;
  for (int i = 0; i < 6; ++i) apps.push_back({std::string(800, 'a'), 1});
  const std::string text = build_activity_context(engine.url(), apps, windows);
  EXPECT_TRUE(text.ends_with("\n\nRecent audio/speech:\n\nScreen text (OCR):")) << text.substr(text.size() - 80);
}

TEST(ActivityContext, RowsThatDoNotDecodeAreNoData) {
  ScriptedEngine engine;
  engine.rows(kAudio, Json::parse(R"([{"transcription":"fine text here","device":"mic"},{"transcription":5,"device":"mic"}])"));
  engine.rows(kAccessibilityCount, Json::parse(R"([{"cnt":"9"}])"));  // no count: OCR
  EXPECT_EQ(build_activity_context(engine.url(), {}, {}), "Apps (last 30min):\n\nWindows:\n");
}

TEST(Snapshot, TakesBothCountsAndTheirMode) {
  ScriptedEngine engine;
  engine.rows(kApps, Json::parse(R"([{"app_name":"cursor","cnt":40},{"app_name":"Slack","cnt":10}])"));
  engine.rows(kWindows, Json::parse(R"([{"app_name":"cursor","window_name":"main.rs","cnt":40}])"));
  const ActivitySnapshot s = take_activity_snapshot(engine.url());
  EXPECT_EQ(s.mode, ActivityMode::kCoding);
  EXPECT_EQ(s.app_names, (std::vector<std::string>{"cursor", "Slack"}));
  ASSERT_EQ(s.windows.size(), 1u);
  // The time condition is the index's: a bound in the stored form, the next whole second after
  // the window's start (the database's own answers at the window's edges are in the e2e test).
  for (const auto& request : engine.requests()) {
    const std::string query = Json::parse(request.body)["query"];
    EXPECT_NE(query.find("timestamp >= strftime('%Y-%m-%dT%H:%M:%S', 'now', '-30 minutes', '+1 second')"),
              std::string::npos)
        << query;
  }
  EXPECT_EQ(take_activity_snapshot("http://127.0.0.1:1").mode, ActivityMode::kIdle);
}

// ---- Tagging.

TEST(Tagging, EveryRecentFrameGetsTheTagsAndTheOutcomeIsLogged) {
  ScriptedEngine engine;
  engine.rows(kRecentFrames, Json::parse(R"([{"id":4},{"id":3},{"id":2},{"id":1}])"));
  engine.route("/tags/vision/3", 500, "no");
  engine.route("/tags/vision/", 200, "{}");
  test::LogCapture log("brindlewood::suggestions");
  tag_recent_frames(engine.url(), {"coding", "rust", "cursor"});
  EXPECT_TRUE(log.contains("info: suggestions: tagged 4/4 frames with 3 tags")) << ::testing::PrintToString(log.lines());
  std::vector<std::string> tagged;
  for (const auto& r : engine.requests()) {
    if (r.target.starts_with("/tags/")) {
      tagged.push_back(r.target);
      EXPECT_EQ(r.body, R"({"tags":["coding","rust","cursor"]})");
    }
  }
  EXPECT_EQ(tagged, (std::vector<std::string>{"/tags/vision/4", "/tags/vision/3", "/tags/vision/2", "/tags/vision/1"}));
  const std::string query = Json::parse(engine.requests().front().body)["query"];
  EXPECT_NE(query.find("timestamp >= strftime('%Y-%m-%dT%H:%M:%S', 'now', '-10 minutes') ORDER BY"), std::string::npos)
      << query;
}

TEST(Tagging, FailuresOfTheFrameQueryAreOneWarning) {
  struct Case {
    std::function<void(ScriptedEngine&)> script;
    bool reachable;
    std::string warning_prefix;
  };
  const std::vector<Case> cases = {
      {[](ScriptedEngine&) {}, false, "warning: suggestions: failed to store tags: fetch frames: "},
      {[](ScriptedEngine& e) { e.rows(kRecentFrames, Json::parse(R"([{"id":"x"}])")); }, true,
       "warning: suggestions: failed to store tags: parse frames: "},
      {[](ScriptedEngine&) {}, true, ""},  // no recent frame: nothing at all
  };
  for (const Case& c : cases) {
    ScriptedEngine engine;
    c.script(engine);
    test::LogCapture log("brindlewood::suggestions");
    tag_recent_frames(c.reachable ? engine.url() : "http://127.0.0.1:1", {"idle"});
    if (c.warning_prefix.empty()) {
      EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
    } else {
      EXPECT_EQ(log.count_starting(c.warning_prefix), 1u) << ::testing::PrintToString(log.lines());
    }
  }
  // An error status of the raw SQL endpoint.
  test::LoopbackHttpServer refusing([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(400, R"({"error":"no"})");
  });
  test::LogCapture log("brindlewood::suggestions");
  tag_recent_frames(refusing.url(""), {"idle"});
  EXPECT_TRUE(log.contains("warning: suggestions: failed to store tags: failed to fetch recent frames"));
}

// ---- One run.

struct Run {
  SuggestionServices services;
  std::vector<std::vector<std::string>> tagged;
};

SuggestionServices services_for(const ScriptedEngine& engine, const ScriptedEngine& model,
                                std::shared_ptr<std::vector<std::vector<std::string>>> tagged) {
  SuggestionServices s;
  s.engine_url = [url = engine.url()] { return url; };
  s.model_url = [url = model.url()] { return url; };
  s.start_tagging = [tagged](std::string, std::vector<std::string> tags) { tagged->push_back(std::move(tags)); };
  return s;
}

std::string completion(const std::string& content) {
  return Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}}.dump();
}

TEST(Generation, TheModelsAnswerWhenAvailableElseTheTemplates) {
  ScriptedEngine engine;
  engine.rows(kApps, Json::parse(R"([{"app_name":"cursor","cnt":40}])"));
  engine.rows(kWindows, Json::parse(R"([{"app_name":"cursor","window_name":"main.rs","cnt":40}])"));
  ScriptedEngine model;
  auto tagged = std::make_shared<std::vector<std::vector<std::string>>>();
  const SuggestionServices services = services_for(engine, model, tagged);

  struct Case {
    int status_code;
    std::string status;
    int completion_code;
    std::string completion_body;
    bool ai;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {404, "", 0, "", false, "info: suggestions: Apple Intelligence not available, using templates"},
      {200, R"({"available":"true"})", 0, "", false,
       "info: suggestions: Apple Intelligence not available, using templates"},
      {200, R"({"available":true})", 500, "boom", false,
       "warning: suggestions: AI returned status 500 Internal Server Error"},
      {200, R"({"available":true})", 200, completion("I cannot help"), false, "info: suggestions: template fallback (mode=coding, 2 tags)"},
      {200, R"({"available":true})", 200,
       completion(R"(sure: {"suggestions":["show my rust work","b","c","d","e"],"tags":["Rust"]})"), true,
       "info: suggestions: AI generated 4 suggestions + 1 tags"},
  };
  for (const Case& c : cases) {
    model.route("/ai/status", c.status_code, c.status);
    model.route("/ai/chat/completions", c.completion_code, c.completion_body);
    tagged->clear();
    test::LogCapture log("brindlewood::suggestions");
    const SuggestionsResult result = build_activity_suggestions(services, "en");
    EXPECT_EQ(result.ai_generated, c.ai) << c.log_line;
    EXPECT_TRUE(log.contains(c.log_line)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(result.mode, "coding");
    EXPECT_LE(result.suggestions.size(), 4u);
    ASSERT_EQ(tagged->size(), 1u) << "the run's tags go to the frames";
    EXPECT_EQ(tagged->front(), result.tags);
    EXPECT_TRUE(base::parse_rfc3339(result.generated_at).has_value()) << result.generated_at;
    if (c.ai) {
      EXPECT_EQ(result.suggestions, (std::vector<std::string>{"show my rust work", "b", "c", "d"}));
      EXPECT_EQ(result.tags, std::vector<std::string>{"rust"});
    } else {
      EXPECT_EQ(result.tags, (std::vector<std::string>{"coding", "cursor"}));
    }
  }
  // The prompt: the instructions, the mode, the context.
  std::string prompt;
  for (const auto& r : model.requests()) {
    if (r.target == "/ai/chat/completions") prompt = Json::parse(r.body)["messages"][0]["content"];
  }
  EXPECT_EQ(prompt, std::string(instruction_text("en")) + "Activity mode: coding\n\n" +
                        build_activity_context(engine.url(), {{"cursor", 40}}, {{"cursor", "main.rs", 40}}));
  EXPECT_EQ(instruction_text("zh-CN"), instruction_text("en"));
  EXPECT_NE(instruction_text("zh"), instruction_text("en"));
}

// ---- The commands and the scheduler.

class SuggestionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "home", .url = "app://localhost/home"}));
    engine_.rows(kApps, Json::parse(R"([{"app_name":"Slack","cnt":40}])"));
    model_.route("/ai/status", 200, R"({"available":true})");
    model_.route("/ai/chat/completions", 200, completion(R"({"suggestions":["a","b","c","d"],"tags":["x"]})"));
    services_ = services_for(engine_, model_, tagged_);
  }
  CommandAnswer call(std::string_view cmd, const Json& args = Json::object()) {
    return shell_.invoke("home", cmd, args.dump(), 30s);
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : model_.requests()) {
      if (r.target == "/ai/chat/completions") out.push_back(Json::parse(r.body)["messages"][0]["content"]);
    }
    return out;
  }

  ScriptedEngine engine_;
  ScriptedEngine model_;
  std::shared_ptr<std::vector<std::vector<std::string>>> tagged_ = std::make_shared<std::vector<std::vector<std::string>>>();
  SuggestionServices services_;
  base::Runtime runtime_;
  fakes::FakeShell shell_;
  CommandDispatcher dispatcher_{shell_, runtime_};
  std::shared_ptr<SuggestionsState> state_ = std::make_shared<SuggestionsState>();
};

TEST_F(SuggestionCommands, CacheServesTheIdleTemplatesUntilARunAndTheLocaleIsKept) {
  add_suggestion_commands(dispatcher_, runtime_, state_, services_);
  dispatcher_.install();
  const Json first = Json::parse(*call("get_cached_suggestions", {{"locale", "zh"}}));
  EXPECT_EQ(first["suggestions"], Json::parse(R"(["what did I work on in the last hour?", "summarize my day so far",
                                                   "which apps did I use most today?"])"));
  EXPECT_EQ(first["mode"], "idle");
  EXPECT_EQ(first["aiGenerated"], false);
  EXPECT_EQ(first["tags"], Json::array());
  std::this_thread::sleep_for(5ms);
  EXPECT_NE(Json::parse(*call("get_cached_suggestions"))["generatedAt"], first["generatedAt"]) << "not cached";
  EXPECT_TRUE(prompts().empty()) << "reading the cache never runs";
  EXPECT_EQ(state_->locale(), "zh");
  for (const Json& locale : {Json(""), Json(nullptr)}) {
    (void)call("get_cached_suggestions", {{"locale", locale}});
    EXPECT_EQ(state_->locale(), "zh");
  }
  EXPECT_TRUE(call("get_cached_suggestions", {{"locale", 5}}).error().starts_with("invalid args `locale`"));

  const Json fresh = Json::parse(*call("force_regenerate_suggestions", {{"locale", "en"}}));
  EXPECT_EQ(fresh["suggestions"], Json::parse(R"(["a","b","c","d"])"));
  EXPECT_EQ(fresh["aiGenerated"], true);
  EXPECT_EQ(fresh["mode"], "communication");
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_TRUE(prompts()[0].starts_with(instruction_text("en"))) << "the command's locale is stored before its run";
  EXPECT_EQ(Json::parse(*call("get_cached_suggestions")), fresh);
}

TEST_F(SuggestionCommands, SchedulerRunsOnlyWhileTheProcessorsAreIdle) {
  std::atomic<int> checks{0};
  std::atomic<bool> idle{false};
  services_.is_cpu_idle = [&] {
    ++checks;
    return idle.load();
  };
  services_.first_delay = 50ms;
  services_.busy_retry = 20ms;
  services_.rest = 1h;
  state_->set_locale("zh");
  test::LogCapture log("brindlewood::suggestions");
  start_suggestions_scheduler(runtime_, state_, services_);
  const auto wait_for = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return checks >= 3; }));
  EXPECT_FALSE(state_->cache().has_value()) << "a busy machine postpones every run";
  EXPECT_GE(log.count_starting("debug: suggestions scheduler: CPU busy, retrying in 60s"), 2u);
  idle = true;
  ASSERT_TRUE(wait_for([&] { return state_->cache().has_value(); }));
  EXPECT_EQ(state_->cache()->suggestions, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(prompts().at(0).starts_with(instruction_text("zh")));
  const int after_run = checks;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(checks, after_run) << "after a run the scheduler rests";
  state_->cancel_scheduler();
}

}  // namespace
}  // namespace glimmerbox::app::suggestions
