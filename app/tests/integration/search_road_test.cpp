// The search road in the real application under Xvfb and a private session bus: the search
// shortcut opens the search window, a word of a frame recorded minutes ago is typed into it, the
// window grows to show the results, and Enter opens that frame on the timeline window. The
// application's own executable runs its own engine on a seeded day; xdotool presses the keys
// as a user would, and the pages' console lines (which the shell writes to the daily log) and
// the windows' geometry tell what happened.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_session.h"
#include "engine_probe.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/percent_decode.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::optional<Json> engine_json(std::uint16_t port, const std::string& method, const std::string& path,
                                const std::string& body = "") {
  base::HttpClient client;
  base::HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.timeout = 20s;
  request.connect_timeout = 5s;
  if (!body.empty()) request.body = base::JsonBody{body};
  auto response = client.send(request);
  if (!response || response->status != 200) return std::nullopt;
  return Json::parse(response->body, nullptr, false);
}

// The application on a seeded day, with its engine on a port of its own and the search
// shortcut Alt+K.
class SearchRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "xdotool", "ffmpeg", "convert");
    auto session = integration::start_desktop_session(root_.path(), {.width = 1280, .height = 800});
    ASSERT_TRUE(session) << session.error().message;
    display_ = std::move(session->display);
    bus_ = std::move(session->bus);

    data_ = root_.path() / "data";
    const auto [frames, snapshots] = seeded_day();
    auto seeded = integration::seed_day(data_, frames, snapshots);
    ASSERT_TRUE(seeded) << seeded.error().message;
    last_frame_ = (*seeded)["last_frame_id"].get<std::int64_t>();

    port_ = integration::free_port();
    SettingsStore settings = integration::light_engine_settings(port_);
    settings.search_shortcut = "Alt+K";
    settings.show_shortcut_overlay = false;
    before_start(settings);
    Json store{{"settings", settings.to_json()}, {"onboarding", {{"isCompleted", true}}}};
    std::ofstream(data_ / "store.bin") << base::dump_json(store);

    env_ = session->env;
    env_.insert(env_.end(), {{"GLIMMERBOX_DATA_DIR", data_.string()},
                             // Not the fixed companion port: other runs on this machine may hold it.
                             {"GLIMMERBOX_COMPANION_PORT", "0"}});
    base::ProcessOptions app;
    app.program = GLIMMERBOX_APP_EXECUTABLE;
    app.env_changes = env_;
    app.new_process_group = true;
    app.stdout_mode = base::OutputMode::kDiscard;
    app.stderr_mode = base::OutputMode::kDiscard;
    auto started = base::spawn_process(app);
    ASSERT_TRUE(started) << started.error().message;
    app_ = std::move(*started);

    bool healthy = false;
    for (int i = 0; i < 240 && !healthy; ++i) {
      healthy = integration::engine_healthy(port_);
      if (!healthy) std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(healthy) << "the application's engine never answered on port " << port_;
    // The global shortcuts are registered once the first window's page has loaded.
    ASSERT_TRUE(wait_for_log("first page loaded in window", 120s)) << log();
  }

  // What a test changes in the settings, or starts on the display, before the application.
  virtual void before_start(SettingsStore&) {}
  // The seeded day's frames, and how many of the newest are snapshots (the rest one chunk).
  virtual std::pair<int, int> seeded_day() const { return {40, 20}; }

  void TearDown() override {
    if (!app_) return;
    ::kill(app_->pid(), SIGTERM);
    if (!app_->wait(base::deadline_after(60s))) ::kill(-app_->pid(), SIGKILL);
  }

  std::string log() const {
    for (const auto& entry : std::filesystem::directory_iterator(data_)) {
      if (entry.path().filename().string().starts_with("brindlewood.")) return test::read_file(entry.path());
    }
    return {};
  }

  bool wait_for_log(std::string_view text, std::chrono::seconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  // xdotool's output, or nothing when it failed.
  std::optional<std::string> xdotool(std::vector<std::string> args) const {
    base::ProcessOptions run;
    run.program = "xdotool";
    run.args = std::move(args);
    run.env_changes = env_;
    run.stdout_mode = base::OutputMode::kPipe;
    run.stderr_mode = base::OutputMode::kPipe;
    auto done = base::run_process(run, 20s);
    if (!done || !done->status.success()) return std::nullopt;
    return done->out;
  }

  // The application's visible window of this width: its id and height.
  std::optional<std::pair<std::string, int>> window_of_width(int width) const {
    const auto ids = xdotool({"search", "--onlyvisible", "--pid", std::to_string(app_->pid()), ""});
    if (!ids) return std::nullopt;
    std::istringstream lines(*ids);
    for (std::string id; std::getline(lines, id);) {
      const auto shape = xdotool({"getwindowgeometry", "--shell", id});
      if (!shape) continue;
      int w = 0, h = 0;
      std::istringstream fields(*shape);
      for (std::string field; std::getline(fields, field);) {
        if (field.starts_with("WIDTH=")) w = std::stoi(field.substr(6));
        if (field.starts_with("HEIGHT=")) h = std::stoi(field.substr(7));
      }
      if (w == width) return std::pair{id, h};
    }
    return std::nullopt;
  }

  // Presses the search shortcut until the search window (680 wide) is up: a fresh server has
  // been seen to drop its first faked key now and then.
  std::optional<std::string> open_search_window() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      (void)xdotool({"key", "alt+k"});
      for (int i = 0; i < 20; ++i) {
        if (const auto found = window_of_width(680)) return found->first;
        std::this_thread::sleep_for(250ms);
      }
    }
    return std::nullopt;
  }

  // Opens the search window and types `word` into it until the window grows to show results.
  // Keys typed before the window's page has put the focus into its input are lost, so the word
  // is typed until the window grows (keys arrive), then once more over what arrived, into the
  // focused input. False when it never grew.
  bool search_for(const std::string& word) {
    const auto window = open_search_window();
    if (!window) return false;
    const auto grows = [&] {
      for (int i = 0; i < 40; ++i) {
        const auto shape = window_of_width(680);
        if (shape && shape->second == 580) return true;
        std::this_thread::sleep_for(250ms);
      }
      return false;
    };
    const auto type = [&] { return xdotool({"key", "ctrl+a", "BackSpace"}) && xdotool({"type", "--delay", "60", word}); };
    bool grown = false;
    for (int attempt = 0; attempt < 4 && !grown; ++attempt) {
      if (!xdotool({"windowfocus", "--sync", *window})) return false;
      std::this_thread::sleep_for(1s);
      grown = type() && grows();
    }
    if (grown) grown = type() && grows();
    if (!grown) screenshot("app-search-not-grown.png");
    return grown;
  }

  void screenshot(const std::string& name) const {
    if (const char* artifacts = std::getenv("GLIMMERBOX_E2E_ARTIFACTS")) {
      (void)test::run_command({"import", "-window", "root", std::string(artifacts) + "/" + name}, env_, 30s);
    }
  }

  test::TempDir root_{"gb-search"};
  std::filesystem::path data_;
  std::unique_ptr<test::XvfbDisplay> display_;
  std::unique_ptr<test::DbusSessionBus> bus_;
  std::uint16_t port_ = 0;
  std::int64_t last_frame_ = 0;
  Env env_;
  std::optional<base::Child> app_;
};

TEST_F(SearchRoad, ShortcutOpensTheSearchWindowAtTheInputsHeight) {
  const auto window = open_search_window();
  ASSERT_TRUE(window) << "no search window after the shortcut; log:\n" << log();
  EXPECT_NE(log().find("search shortcut triggered"), std::string::npos);
  // Only the input shows until something is typed.
  std::optional<std::pair<std::string, int>> shape;
  for (int i = 0; i < 40; ++i) {
    shape = window_of_width(680);
    if (shape && shape->second == 80) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->second, 80);
  screenshot("app-search-window.png");
}

TEST_F(SearchRoad, WordSeenMinutesAgoOpensItsFrameOnTheTimeline) {
  // A word of a frame recorded minutes ago (the last minute is not searched yet), and the
  // engine's own answer: the panel shows its first match first.
  const std::int64_t frame = last_frame_ - 3;
  const auto text = engine_json(port_, "POST", "/raw_sql",
                                base::dump_json(Json{{"query", "SELECT full_text FROM frames_fts WHERE id = " + std::to_string(frame) +
                                                                   " LIMIT 1"}}));
  ASSERT_TRUE(text && !text->empty());
  std::string word;
  std::istringstream words((*text)[0]["full_text"].get<std::string>());
  for (std::string w; words >> w;) {
    if (w.size() > word.size() && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) word = w;
  }
  ASSERT_GE(word.size(), 5u) << (*text)[0]["full_text"];
  const std::string end = base::format_rfc3339(base::now_utc() - 60s);
  const auto matches = engine_json(port_, "GET", "/search/keyword?limit=24&offset=0&group=false&query=" + word +
                                                     "&end_time=" + base::percent_encode(end));
  ASSERT_TRUE(matches && !matches->empty()) << word;
  const std::int64_t first = (*matches)[0]["frame_id"].get<std::int64_t>();

  ASSERT_TRUE(search_for(word)) << "the search window never showed results for \"" << word << "\"; log:\n" << log();
  // The cards need a moment to arrive and be drawn before the choice.
  std::this_thread::sleep_for(3s);
  screenshot("app-search-results.png");
  ASSERT_TRUE(xdotool({"key", "Return"}));

  // The timeline window follows the choice to its frame.
  const std::string shown = "[timeline] showing frame " + std::to_string(first) + " for ";
  bool arrived = false;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (!arrived && std::chrono::steady_clock::now() < until) {
    const std::string text_now = log();
    for (std::size_t at = text_now.find(shown); at != std::string::npos; at = text_now.find(shown, at + 1)) {
      const std::size_t line_end = text_now.find('\n', at);
      if (text_now.substr(at, line_end - at).find("(embedded)") == std::string::npos) arrived = true;
    }
    if (!arrived) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(arrived) << "the timeline window never showed frame " << first << "; log:\n" << log();
  std::this_thread::sleep_for(2s);
  screenshot("app-timeline-from-search.png");
  EXPECT_FALSE(window_of_width(680)) << "the search window stayed open";
}

// The application recording the screen (an xterm on it), so that frames arrive while the main
// window is hidden, as they do for a user working elsewhere. A day of snapshots only, longer
// than the timeline's strip shows at once.
class SearchRoadWhileRecording : public SearchRoad {
 protected:
  std::pair<int, int> seeded_day() const override { return {200, 200}; }
  void before_start(SettingsStore& settings) override {
    settings.recording.disable_vision = false;
    auto term = display_->spawn({"xterm", "-fa", "DejaVu Sans Mono", "-fs", "16", "-geometry", "60x12+40+40", "-T", "notes"});
    ASSERT_TRUE(term) << term.error().message;
    term_ = std::move(*term);
  }

  std::optional<base::Child> term_;
};

// The main window opened (the user looks back to the day's start), then hidden (Alt+S, Esc);
// the user types a word in a terminal and
// the recorder stores it while the timeline is out of sight; a minute later (the search leaves
// out the last minute) Alt+K, the word, Enter: the timeline lands on that frame with the word
// highlighted, not on the last frame it had before it was hidden.
TEST_F(SearchRoadWhileRecording, EnterLandsOnAFrameRecordedWhileTheTimelineWasHidden) {
  GLIMMERBOX_REQUIRE_TOOL("xterm");
  const auto eventually = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit; !done();) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(250ms);
    }
    return true;
  };
  const auto count = [&](std::string_view text) {
    const std::string now = log();
    std::size_t n = 0;
    for (std::size_t at = now.find(text); at != std::string::npos; at = now.find(text, at + 1)) ++n;
    return n;
  };
  // A frame of three days ago (through the engine's own import), so that the recording starts
  // before yesterday, as a user's does after a few days.
  std::filesystem::path picture;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_ / "data")) {
    if (entry.path().extension() == ".jpg") picture = entry.path();
  }
  ASSERT_FALSE(picture.empty()) << "no snapshot in the seeded day";
  const Json older{{"device_name", "monitor_old"},
                   {"content", {{"content_type", "frames"},
                                {"data", Json::array({Json{{"file_path", picture.string()},
                                                           {"timestamp", base::format_rfc3339(base::now_utc() - 72h)},
                                                           {"app_name", "Notes"},
                                                           {"ocr_results", Json::array({Json{{"text", "an older day"}}})}}})}}}};
  ASSERT_TRUE(engine_json(port_, "POST", "/add", base::dump_json(older))) << "the older frame was not added";
  // The timeline window, as the show shortcut opens it (its Escape key comes with it), with
  // today's frames asked for.
  const std::string escape_on = "Window-specific shortcuts registered (Escape)";
  const std::string escape_off = "Window-specific shortcuts unregistered";
  ASSERT_TRUE(eventually([&] {
    (void)xdotool({"key", "alt+s"});
    return eventually([&] { return count(escape_on) > 0; }, 5s);
  }, 60s)) << "the show shortcut never showed the timeline; log:\n" << log();
  ASSERT_TRUE(wait_for_log("(source=hot_cache)", 60s)) << log();
  // The user steps back to the day's first frame: the strip's start comes into view and the
  // timeline asks for the day before too. The stream then sends no new frames (its last
  // request lies in the past), so what is recorded meanwhile reaches the timeline only if it
  // asks for it.
  const bool earlier = eventually([&] {
    (void)xdotool({"key", "--repeat", "40", "--delay", "15", "Left"});
    return count("(source=database)") > 0;
  }, 60s);
  if (!earlier) screenshot("app-timeline-no-earlier-day.png");
  ASSERT_TRUE(earlier) << "the timeline never asked for an earlier day; log:\n" << log();
  std::this_thread::sleep_for(2s);
  // Escape hides it.
  const std::size_t hidden_before = count(escape_off);
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(eventually([&] { return count(escape_off) > hidden_before; }, 20s)) << "Escape left the timeline window up; log:\n" << log();
  const std::size_t shown_times = count(escape_on);

  // The word, typed where the user works.
  const std::string word = "lanternfish";
  const auto term = xdotool({"search", "--sync", "--name", "^notes$"});
  ASSERT_TRUE(term && !term->empty());
  // In front of the application's home window, which opened over it.
  ASSERT_TRUE(xdotool({"windowraise", term->substr(0, term->find('\n'))}));
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", term->substr(0, term->find('\n'))}));
  ASSERT_TRUE(xdotool({"type", "--delay", "40", "echo " + word + " marmalade"}));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  // Searchable once it lies before the search window's range end (a minute ago, at whole
  // minutes): the engine's own first answer for that range is what Enter opens.
  std::int64_t first = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string end = base::format_rfc3339(std::chrono::floor<std::chrono::minutes>(base::now_utc() - 60s));
    const auto matches = engine_json(port_, "GET", "/search/keyword?limit=24&offset=0&group=false&query=" + word +
                                                       "&end_time=" + base::percent_encode(end));
    if (!matches || matches->empty()) return false;
    first = (*matches)[0]["frame_id"].get<std::int64_t>();
    return true;
  }, 180s)) << "the engine never found \"" << word << "\"; log:\n" << log();
  EXPECT_EQ(count(escape_on), shown_times) << "the timeline window came back by itself";

  ASSERT_TRUE(search_for(word)) << "the search window never showed results for \"" << word << "\"; log:\n" << log();
  std::this_thread::sleep_for(3s);
  screenshot("app-search-while-recording.png");
  ASSERT_TRUE(xdotool({"key", "Return"}));

  const std::string shown = "[timeline] showing frame " + std::to_string(first) + " for ";
  EXPECT_TRUE(wait_for_log(shown, 60s)) << "the timeline did not land on frame " << first << "; log:\n" << log();
  // The word's box is drawn over that frame once its text has loaded.
  EXPECT_TRUE(wait_for_log("boxes of \"" + word + "\" on frame " + std::to_string(first) + "\n", 30s))
      << "no highlight on frame " << first << "; log:\n" << log();
  screenshot("app-timeline-after-hidden-search.png");
}

}  // namespace
}  // namespace glimmerbox::app
