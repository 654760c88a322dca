// The application started as the executable starts it (run_desktop_app, in a process of its
// own, on a private Xvfb display and session bus, with its own folders), its pages given a
// small probe script that acts as the user and writes what it saw to the daily log through
// write_browser_log:
//   - a change to store.bin made a moment before SIGTERM is on disk after the exit, the exit
//     is logged and ends within 5 s, and the folders the application made outside the data
//     folder are private;
//   - on a day with recorded audio, pressing play in the timeline plays it (the audio
//     element's time advances), through get_media_file;
//   - SIGTERMs at random moments of the real executable's start-up all end it cleanly and
//     quickly (GLIMMERBOX_STOP_LOOP_COUNT runs, 4 by default; GLIMMERBOX_STOP_LOOP_EXECUTABLE
//     names another build of the executable, a sanitizer build's say);
//   - the X server killed under the running application (its capture on) ends it with status 1
//     and no crash, through the same shutdown, store.bin saved;
//   - a first start opens onboarding, which ends with a serving engine and the tray's full menu;
//   - a notification posted to the companion server shows in the panel with its actions;
//   - a signed-in user opens the storage section's sync tab, which sets sync up by itself
//     against the loopback sync service, syncs on request and shows the key; the archive tab
//     then switches the engine's archive on and shows its state.
//   - an application added to the privacy section's ignored list stops being captured, another
//     goes on;
//   - a sound device taken off the recording list in the audio settings stops recording, the
//     other goes on;
//   - under a window manager the onboarding window minimises while the user reads the welcome
//     page, comes back on its link, and follows the pointer from its top strip.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <regex>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include "app_run.h"
#include "engine_probe.h"
#include "glimmerbox/app/desktop_main.h"
#include "glimmerbox/app/desktop_services.h"
#include "glimmerbox/app/embedded_assets.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/sync/pipe_sync.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/pulse_daemon.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "probed_pages.h"
#include "fake_agent.h"
#include "sshd_fixture.h"
#include "sync/fake_sync_service.h"
#include "support/user_session.h"

std::span<const glimmerbox::app::PackedAsset> glimmerbox_app_resources();

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Waits for `pid` until `deadline`; the wait status, or none when it still runs.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A user's session for the application, without a window manager.
class AppSession : public integration::UserSessionTest {
 protected:
  AppSession() : UserSessionTest("gb-app-process") {}

  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon");
    start_user_session({.width = 1280, .height = 800}, false);
    if (HasFatalFailure()) return;
    ::setenv(registry_.env().first.c_str(), registry_.env().second->c_str(), 1);
  }

  // Settings of a light engine on its own port, the onboarding done.
  void write_store(const std::function<void(SettingsStore&)>& change = {}) {
    SettingsStore settings = integration::light_engine_settings(port_);
    if (change) change(settings);
    std::ofstream(data_ / "store.bin")
        << base::dump_json(Json{{"settings", settings.to_json()}, {"onboarding", {{"isCompleted", true}}}});
  }

  // The application in a process of its own, its pages given `probe`. Where the engine
  // listens the application tells its pages itself.
  pid_t start_app(std::string probe) { return integration::start_app_with_probe(std::move(probe)); }

  // The application started without a probe, once its tray is on the bus (`tray`: its name) and
  // its engine serves.
  void start_with_tray(std::string& tray) {
    app_ = start_app("");
    ASSERT_GT(app_, 0);
    tray = "org.kde.StatusNotifierItem-" + std::to_string(app_) + "-1";
    ASSERT_TRUE(bus_->wait_for_name(tray, 120s)) << "the application's tray never appeared";
    ASSERT_TRUE(wait_for_engine(port_, 120s)) << log_text();
  }

  // A seeded day of `frames` frames in the data folder, with a transcription at each of the
  // first `transcriptions` (the seeder writes the rows, not the audio files).
  void seed_day(int frames, int transcriptions) {
    auto seeded = integration::seed_day(data_, frames, frames, transcriptions);
    ASSERT_TRUE(seeded) << seeded.error().message;
  }

  // Sound recorded from the test's microphone and speakers (the user's own choice of devices,
  // not the system's defaults), transcribed by the loopback service at `transcriber`; no model
  // is fetched from anywhere.
  static void record_both_devices(RecordingSettings& r, const std::string& transcriber) {
    r.disable_audio = false;
    r.use_system_default_audio = false;
    r.audio_devices = {"Microphone (input)", "Speakers (output)"};
    r.audio_transcription_engine = "openai-compatible";
    r.openai_compatible_endpoint = transcriber;
    integration::speech_models_from_nowhere(r);
  }

  // The rows `sql` selects from the data folder's database, one a line.
  void query(const std::string& sql, std::string& out) const {
    auto answer = base::run_process(base::ProcessOptions{.program = "sqlite3",
                                                         .args = {(data_ / "db.sqlite").string(), sql},
                                                         .stdout_mode = base::OutputMode::kPipe},
                                    30s);
    ASSERT_TRUE(answer && answer->status.success()) << sql;
    out = answer->out;
  }

  // Waits until a settings probe has applied its change and the page said the engine restarted;
  // the newest id of `table` at that moment, or "" when that did not happen in time.
  std::string newest_id_at_restart(const std::string& table) const {
    if (!wait_for_log("[webview] probe: applied", 240s) || !wait_for_log("[webview] probe: restarted reported", 90s)) return "";
    std::string id;
    query("SELECT coalesce(max(id), 0) FROM " + table, id);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  std::string log_text() const { return integration::daily_log_text(data_); }

  // Waits until the daily log holds `line`, or `limit` passed.
  bool wait_for_log(std::string_view line, std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (log_text().find(line) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Waits until the engine answers /health on `port`, or `limit` passed.
  static bool wait_for_engine(std::uint16_t port, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!integration::engine_healthy(port)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The session's keyring (gnome-keyring on the private bus), unlocked, where the application
  // keeps its secrets.
  void unlock_keyring() {
    GLIMMERBOX_REQUIRE_TOOL("gnome-keyring-daemon");
    base::ProcessOptions keyring;
    keyring.program = "gnome-keyring-daemon";
    keyring.args = {"--unlock", "--components=secrets"};
    keyring.stdout_mode = base::OutputMode::kPipe;
    keyring.stderr_mode = base::OutputMode::kPipe;
    auto unlocked = base::run_process(keyring, 30s, "keyring-password");
    ASSERT_TRUE(unlocked && unlocked->status.success()) << (unlocked ? unlocked->err : unlocked.error().message);
    auto secrets = bus_->wait_for_name("org.freedesktop.secrets", std::chrono::seconds(30));
    ASSERT_TRUE(secrets) << secrets.error().message;
  }

  // The project's fake coding agent where the application installs it, through the real
  // install path.
  void install_fake_agent() {
    auto tarball = core::agents::testing::packed_fake_agent();
    ASSERT_TRUE(tarball) << "npm pack of the fake agent failed";
    core::agents::AgentPaths agent = core::agents::AgentPaths::from_environment();
    agent.bun_candidates = {GLIMMERBOX_BUN};
    agent.install_env = {{"BUN_INSTALL_CACHE_DIR", (root_.path() / "bun-cache").string()}};
    auto installed = core::agents::install_agent(agent, tarball->string());
    ASSERT_TRUE(installed) << installed.error().message;
  }

  void TearDown() override {
    if (app_ > 0 && !wait_until(app_, Clock::now())) {
      ::kill(app_, SIGKILL);
      (void)wait_until(app_, Clock::now() + 10s);
    }
  }

  integration::LoopbackRegistry registry_;
};

// The home window opens on the chat; a probe that needs the timeline moves it there, as the
// user's click on the timeline section does.
constexpr const char* kOnTheTimeline = R"(
if (location.pathname === "/home" && new URLSearchParams(location.search).get("section") !== "timeline") {
  location.replace("/home?section=timeline");
}
)";

TEST_F(AppSession, AChangeMadeJustBeforeSigtermIsSavedAndTheExitIsQuick) {
  write_store();
  // The page changes a key through the store commands (saved only by the autosave 100 ms
  // later, or at the exit) and says so once the change is in.
  app_ = start_app(R"(
(async () => {
  await window.glimmerbox.invoke("store_set", { path: "store.bin", key: "probeChange", value: location.pathname });
  await window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: store changed" });
})();
// An app icon from the companion server, loaded as the timeline bar loads them: ours get them.
const icon = new Image();
icon.crossOrigin = "anonymous";
icon.onload = () => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: own icon loaded" });
icon.onerror = () => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: own icon refused" });
setTimeout(() => { icon.src = `http://localhost:${window.__GLIMMERBOX_COMPANION_PORT__}/app-icon?name=glimmerbox`; }, 500);
)");
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_engine(port_, 120s)) << "the application's engine never answered on port " << port_;
  ASSERT_TRUE(wait_for_log("[webview] probe: store changed", 120s)) << log_text();
  EXPECT_TRUE(wait_for_log("[webview] probe: own icon loaded", 30s)) << log_text();

  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::kill(app_, SIGTERM), 0);
  const auto signalled = Clock::now();
  const std::optional<int> status = wait_until(app_, signalled + 5s);
  ASSERT_TRUE(status) << "the application was still running 5 s after SIGTERM\n"
                      << integration::thread_stacks(app_) << "\nits log:\n" << log_text();
  app_ = -1;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  const Json stored = Json::parse(test::read_file(data_ / "store.bin"), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << test::read_file(data_ / "store.bin");
  EXPECT_TRUE(stored.contains("probeChange")) << "the change made 10 ms before the exit was lost";
  const std::string log = log_text();
  EXPECT_NE(log.find("App exiting — running cleanup"), std::string::npos) << log;

  // What the application made outside its data folder is as private as the data folder.
  const fs::path cache = root_.path() / "cache" / "glimmerbox";
  for (const fs::path& folder : {data_, root_.path() / "share" / "glimmerbox" / "webview", cache / "webview", cache / "frames"}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
}

// GTK cannot go on without its display, but the user's data must not pay for that: a lost X
// server ends the application as a SIGTERM does (settings saved, engine stopped), with a
// message, while the engine's own capture had that server open too.
TEST_F(AppSession, LosingTheXServerEndsTheApplicationCleanlyWithItsSettingsSaved) {
  write_store([](SettingsStore& s) {
    s.recording.disable_vision = false;
    s.recording.fps = 2.0F;
  });
  app_ = start_app(R"(
(async () => {
  await window.glimmerbox.invoke("store_set", { path: "store.bin", key: "probeChange", value: location.pathname });
  await window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: store changed" });
})();
)");
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_engine(port_, 120s)) << "the application's engine never answered on port " << port_;
  ASSERT_TRUE(wait_for_log("[webview] probe: store changed", 120s)) << log_text();
  // The capture holds connections of its own to the server.
  ASSERT_TRUE(wait_for_log("event-driven capture started", 60s)) << log_text();

  ASSERT_EQ(::kill(display_->pid(), SIGKILL), 0);
  const std::optional<int> status = wait_until(app_, Clock::now() + 20s);
  ASSERT_TRUE(status) << "the application was still running 20 s after its X server died\n"
                      << integration::thread_stacks(app_) << "\nits log:\n" << log_text();
  app_ = -1;
  EXPECT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << log_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  const Json stored = Json::parse(test::read_file(data_ / "store.bin"), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << test::read_file(data_ / "store.bin");
  EXPECT_TRUE(stored.contains("probeChange")) << "the change made before the loss was not saved";
  EXPECT_EQ(stored["settings"]["port"], port_) << stored.dump();
  const std::string log = log_text();
  EXPECT_NE(log.find("display connection lost"), std::string::npos) << log;
  EXPECT_NE(log.find("App exiting — running cleanup"), std::string::npos) << log;
}

// The tray picture as a panel reads it over D-Bus: ARGB bytes in network order.
std::vector<std::uint8_t> argb_of(const RgbaImage& image) {
  std::vector<std::uint8_t> out(image.pixels.size());
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    out[i] = image.pixels[i + 3];
    out[i + 1] = image.pixels[i];
    out[i + 2] = image.pixels[i + 1];
    out[i + 3] = image.pixels[i + 2];
  }
  return out;
}

std::vector<std::uint8_t> pixmap_bytes(const std::string& gdbus_text) {
  std::vector<std::uint8_t> out;
  static const std::regex byte_value("0x([0-9a-f]{2})");
  for (auto it = std::sregex_iterator(gdbus_text.begin(), gdbus_text.end(), byte_value); it != std::sregex_iterator(); ++it) {
    out.push_back(static_cast<std::uint8_t>(std::stoi((*it)[1], nullptr, 16)));
  }
  return out;
}

TEST_F(AppSession, TheTrayShowsTheFailedPictureOnceTheEngineReportsErrors) {
  GLIMMERBOX_REQUIRE_TOOL("gdbus");
  // Both pictures are built into the program and decode through the application's loader.
  const auto resources = std::make_shared<PackedAssetSource>(glimmerbox_app_resources());
  base::Result<RgbaImage> healthy_icon = load_app_icon(resources.get(), decode_image, kHealthyTrayIcon);
  base::Result<RgbaImage> failed_icon = load_app_icon(resources.get(), decode_image, kFailedTrayIcon);
  ASSERT_TRUE(healthy_icon) << healthy_icon.error().message;
  ASSERT_TRUE(failed_icon) << failed_icon.error().message;
  ASSERT_GT(failed_icon->width, 0);
  ASSERT_NE(argb_of(*healthy_icon), argb_of(*failed_icon));

  // Something that answers /health on the configured port, healthy until told otherwise: the
  // application leaves it serving (no second engine) and its health loop reads it.
  std::atomic<bool> failing{false};
  test::LoopbackHttpServer engine([&failing](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(200, failing.load() ? R"({"status":"error"})" : R"({"status":"healthy"})");
  });
  port_ = static_cast<std::uint16_t>(engine.port());
  write_store();
  app_ = start_app("");
  ASSERT_GT(app_, 0);
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(app_) + "-1";
  ASSERT_TRUE(bus_->wait_for_name(name, 120s)) << "the application's tray never appeared";
  const auto read_icon = [&]() -> std::vector<std::uint8_t> {
    auto out = base::run_process(
        base::ProcessOptions{.program = "gdbus",
                             .args = {"call", "--session", "--dest", name, "--object-path", "/StatusNotifierItem",
                                      "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                                      "IconPixmap"}},
        20s);
    return out && out->status.success() ? pixmap_bytes(out->out) : std::vector<std::uint8_t>{};
  };
  const auto wait_for_icon = [&](const std::vector<std::uint8_t>& expected, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (read_icon() != expected) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(250ms);
    }
    return true;
  };
  EXPECT_TRUE(wait_for_icon(argb_of(*healthy_icon), 60s)) << "no healthy picture while the engine answers";
  failing = true;  // ten bad answers in a row make the status unhealthy
  EXPECT_TRUE(wait_for_icon(argb_of(*failed_icon), 60s)) << "the tray never showed the failed picture";
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// A seeded day with recorded audio (a tone); the probe steps back one frame, presses play and
// reports the played element's time.
TEST_F(AppSession, TimelineAudioPlaysInTheApplicationWindow) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "convert", "sqlite3", "pulseaudio", "pactl");
  // A day of 12 frames with a transcription of 15 s recorded at each; the audio files
  // themselves are a tone made here.
  ASSERT_NO_FATAL_FAILURE(seed_day(12, 12));
  std::string chunks;
  ASSERT_NO_FATAL_FAILURE(query("SELECT file_path FROM audio_chunks", chunks));
  const fs::path tone = root_.path() / "tone.mp4";
  ASSERT_TRUE(test::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                 "sine=frequency=440:duration=15", "-c:a", "aac", "-b:a", "64k", tone.string()},
                                {}, 60s));
  int files = 0;
  std::istringstream paths(chunks);
  for (std::string path; std::getline(paths, path);) {
    if (path.empty()) continue;
    ASSERT_TRUE(path.starts_with(data_.string())) << path;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(tone, path, fs::copy_options::overwrite_existing);
    ++files;
  }
  ASSERT_EQ(files, 12) << chunks;

  test::PulseDaemon pulse;  // where the played sound goes
  write_store();
  app_ = start_app(std::string(kOnTheTimeline) + R"(
const played = [];
const play = HTMLMediaElement.prototype.play;
HTMLMediaElement.prototype.play = function () {
  played.push(this);
  const started = play.apply(this, arguments);
  started.catch((e) => { this.playError = String(e); });
  return started;
};
const say = (message) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + message });
let newest = null, pressed = 0, reported = false, lastState = 0;
setInterval(() => {
  const viewer = document.querySelector(".frame-viewer");
  if (!viewer || !viewer.getAttribute("data-frame-id")) return;
  // One frame back, where the clock can run on toward the newest frame. The viewer may show the
  // newest frame before the day's list has arrived, when a step has nowhere to go: the step is
  // taken again until the viewer shows another frame.
  if (newest === null) newest = viewer.getAttribute("data-frame-id");
  if (viewer.getAttribute("data-frame-id") === newest) {
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", cancelable: true }));
    return;
  }
  const button = document.querySelector(".play-controls button");
  const time = played.reduce((t, a) => Math.max(t, a.currentTime), 0);
  if (button && played.length === 0 && pressed < 20 && Date.now() % 3 === 0) { pressed++; button.click(); }
  if (!reported && time > 2) { reported = true; say("audio advanced to " + time.toFixed(1)); }
  if (Date.now() - lastState > 5000) {
    lastState = Date.now();
    say("state " + JSON.stringify({ page: location.pathname + location.search, frame: viewer.getAttribute("data-frame-id"),
      button: !!button, pressed, time, played: played.map((a) => ({ t: a.currentTime, d: a.duration, paused: a.paused,
        ready: a.readyState, error: a.error ? a.error.code : 0, playError: a.playError || "" })) }));
  }
}, 300);
)");
  ASSERT_GT(app_, 0);
  EXPECT_TRUE(wait_for_log("[webview] probe: audio advanced to ", 240s)) << log_text();
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// The pipes section as a user meets it: a pipe found in the store (a loopback stand-in for the
// registry the engine forwards to) is installed, enabled and run from the window, with the
// coding agent where the application installs it (the project's fake, slowed so the run lasts).
// The run's output appears live and the run then shows in the card's history.
TEST_F(AppSession, APipeFromTheStoreIsInstalledEnabledAndRunWithItsOutputLive) {
  GLIMMERBOX_REQUIRE_TOOL("node", "npm", GLIMMERBOX_BUN);
  install_fake_agent();
  if (HasFatalFailure()) return;

  const std::string pipe_md = "---\nschedule: manual\n---\n\nWrite down what I worked on today.\n";
  const Json entry = {{"slug", "day-notes"}, {"title", "Day notes"}, {"author", "store"}, {"author_verified", true},
                      {"description", "notes of the day"}, {"category", "productivity"}, {"install_count", 3},
                      {"version", "1"}};
  test::LoopbackHttpServer store([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (request.method == "GET" && path == "/api/pipes/store") {
      c.respond(200, Json{{"data", Json::array({entry})}}.dump());
    } else if (request.method == "GET" && path == "/api/pipes/store/day-notes") {
      Json detail = entry;
      detail["source_md"] = pipe_md;
      c.respond(200, Json{{"data", detail}}.dump());
    } else if (request.method == "POST" && path == "/api/pipes/store/day-notes/install") {
      c.respond(200, "{}");
    } else {
      c.respond(404, R"({"error":"not found"})");
    }
  });
  ::setenv("GLIMMERBOX_API_BASE_URL", store.url("").c_str(), 1);
  write_store();
  // The probe clicks as the user would, one step per tick, and logs each step it reached.
  app_ = start_app(R"(
const say = (message) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + message });
const reached = new Set();
const step = (name, detail) => { if (!reached.has(name)) { reached.add(name); say(name + (detail ? " " + detail : "")); } };
let lastState = 0;
setInterval(() => {
  if (!location.pathname.startsWith("/home")) return;
  const q = (s) => document.querySelector(s);
  if (!reached.has("installed")) {
    const nav = q('[data-nav="pipes"]');
    const get = q('.store-card[data-slug="day-notes"] [data-action="get"]');
    // Where the install stands, for a failure message.
    if (Date.now() - lastState > 5000) {
      lastState = Date.now();
      say("install state " + JSON.stringify({ reached: [...reached], nav: !!nav, section: !!q(".pipes-section"),
        discover: q('[data-tab="discover"]')?.className ?? null, get: get ? { disabled: get.disabled, spinner: !!get.querySelector(".spinner") } : null,
        cards: document.querySelectorAll(".store-card").length }));
    }
    if (nav && !q(".pipes-section")) { nav.click(); return; }
    const discover = q('[data-tab="discover"]');
    if (discover && !discover.classList.contains("active")) { discover.click(); return; }
    if (get && !get.disabled && !reached.has("install clicked")) { step("install clicked"); get.click(); return; }
    // Installed: the button stays disabled once its spinner is gone.
    if (get && get.disabled && reached.has("install clicked") && !get.querySelector(".spinner")) {
      step("installed");
      q('[data-tab="my-pipes"]').click();
    }
    return;
  }
  const card = q('.pipe-card[data-pipe="day-notes"]');
  if (!card) return;
  step("listed");
  const enable = card.querySelector('[data-action="enable"]');
  if (enable && !enable.checked && !reached.has("enable clicked")) { step("enable clicked"); enable.click(); return; }
  if (enable && enable.checked) step("enabled");
  const run = card.querySelector('[data-action="run"]');
  if (reached.has("enabled") && run && !run.disabled && !reached.has("run clicked")) { step("run clicked"); run.click(); return; }
  const live = card.querySelector("[data-live-output]");
  if (live && live.textContent.includes("echo:")) step("live output", JSON.stringify(live.textContent.slice(0, 200)));
  const newest = card.querySelector("[data-newest-run]");
  if (reached.has("live output") && newest && newest.getAttribute("data-newest-run") === "completed") {
    step("history", newest.getAttribute("data-newest-run"));
  }
  if (Date.now() - lastState > 5000) {
    lastState = Date.now();
    say("state " + JSON.stringify({ reached: [...reached], running: card.getAttribute("data-running"),
      newest: newest ? newest.getAttribute("data-newest-run") : null, text: card.innerText.slice(0, 300) }));
  }
}, 300);
)");
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_log("[webview] probe: listed", 240s)) << log_text();
  // Slowed only now, so the run the probe starts lasts long enough to be watched live.
  std::ofstream(data_ / "pipes" / "day-notes" / "fake-pi.json") << R"({"slowMs":400})";
  EXPECT_TRUE(wait_for_log("[webview] probe: live output \"", 120s)) << log_text();
  // For a person to look at: the window while the run's output streams in.
  if (const char* artifacts = std::getenv("GLIMMERBOX_E2E_ARTIFACTS")) {
    (void)test::run_command({"import", "-window", "root", std::string(artifacts) + "/app-pipe-live.png"},
                            {{"DISPLAY", display_->display()}}, 30s);
  }
  EXPECT_TRUE(wait_for_log("[webview] probe: history completed", 120s)) << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("echo: "), std::string::npos) << log;
  // The pipe on disk is the store's, and the switch the user turned is saved with it.
  const std::string saved = test::read_file(data_ / "pipes" / "day-notes" / "pipe.md");
  EXPECT_NE(saved.find("Write down what I worked on today."), std::string::npos) << saved;
  EXPECT_NE(saved.find("enabled: true"), std::string::npos) << saved;
  const std::vector<test::ReceivedRequest> requests = store.requests();
  const auto installs = std::count_if(requests.begin(), requests.end(), [](const test::ReceivedRequest& r) {
    return r.method == "POST" && r.target == "/api/pipes/store/day-notes/install";
  });
  EXPECT_EQ(installs, 1);
  ::unsetenv("GLIMMERBOX_API_BASE_URL");
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// A pipe the user wrote by hand with a limit that does not read: its Run button says why it
// did not run, and the card keeps the reason; one whose pipe.md cannot be read is listed with
// why, and cannot be run or switched on. Then a link any web page can open offers a pipe
// whose front matter names itself (an alias loop that once ended the engine and the
// application with it): the user confirms the install, and the application keeps running and
// says why the pipe was not installed.
TEST_F(AppSession, ARefusedRunSaysWhyAndALinkedPipeThatNeverEndsIsRefusedWithTheApplicationRunning) {
  GLIMMERBOX_REQUIRE_TOOL("node", "npm", GLIMMERBOX_BUN);
  install_fake_agent();
  if (HasFatalFailure()) return;
  fs::create_directories(data_ / "pipes" / "noon");
  std::ofstream(data_ / "pipes" / "noon" / "pipe.md")
      << "---\nschedule: manual\nenabled: true\ntime_range: noon\n---\n\nSummarise my lunch.\n";
  // And one whose front matter names itself, on disk as the application starts.
  fs::create_directories(data_ / "pipes" / "selfish");
  std::ofstream(data_ / "pipes" / "selfish" / "pipe.md") << "---\nenabled: true\na: &a [*a]\n---\nhi\n";
  test::LoopbackHttpServer host([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(200, "---\na: &a [*a]\n---\nhi\n");
  });
  write_store();
  app_ = start_app(R"(
const say = (message) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + message });
const reached = new Set();
const step = (name, detail) => { if (!reached.has(name)) { reached.add(name); say(name + (detail ? " " + JSON.stringify(detail) : "")); } };
setInterval(() => {
  if (!location.pathname.startsWith("/home")) return;
  const q = (s) => document.querySelector(s);
  const toast = () => q(".toast.destructive .toast-description")?.textContent ?? null;
  if (reached.has("install clicked")) {
    // A refused install leaves the dialog open, for the user to read the toast and cancel.
    if (toast()?.includes("alias")) step("install refused", toast());
    return;
  }
  const install = q('[data-dialog="install-pipe"] [data-action="install"]');
  if (install) {
    if (!install.disabled) { step("install clicked"); install.click(); }
    return;
  }
  const nav = q('[data-nav="pipes"]');
  if (nav && !q(".pipes-section")) { nav.click(); return; }
  const broken = q('.pipe-card[data-pipe="selfish"]');
  if (broken?.querySelector("[data-load-error]")) {
    step("broken", { says: broken.querySelector("[data-load-error]").textContent,
      run: broken.querySelector('[data-action="run"]').disabled, toggle: broken.querySelector('[data-action="enable"]').disabled });
  }
  const card = q('.pipe-card[data-pipe="noon"]');
  if (!card) return;
  step("listed");
  const run = card.querySelector('[data-action="run"]');
  if (run && !run.disabled && !reached.has("run clicked")) { step("run clicked"); run.click(); return; }
  if (reached.has("run clicked") && toast()) step("run refused", toast());
  const error = card.querySelector("[data-last-error]");
  if (reached.has("run refused") && error) step("card says", error.textContent);
}, 300);
)");
  ASSERT_GT(app_, 0);
  // The broken pipe is listed, says why, and can be neither run nor switched on.
  ASSERT_TRUE(wait_for_log("[webview] probe: broken {\"says\":\"pipe.md cannot be read: front matter holds an alias inside "
                           "the very node it names, which would repeat for ever at line 3 column 8\",\"run\":true,\"toggle\":true}",
                           240s))
      << log_text();
  const std::string reason = "pipe 'noon': invalid time_range 'noon' (expected HH:MM-HH:MM)";
  ASSERT_TRUE(wait_for_log("[webview] probe: run refused \"" + reason + "\"", 240s)) << log_text();
  EXPECT_TRUE(wait_for_log("[webview] probe: card says \"" + reason + "\"", 60s)) << log_text();

  // The link, handed over by a second start as the desktop's link handler does.
  const pid_t second = ::fork();
  if (second == 0) ::_exit(run_desktop_app({"glimmerbox-app", "brindlewood://install-pipe?url=" + host.url("/loop.md")}, {}));
  ASSERT_TRUE(wait_until(second, Clock::now() + 60s)) << "the second start did not end";
  ASSERT_TRUE(wait_for_log("[webview] probe: install clicked", 60s)) << log_text();
  EXPECT_TRUE(wait_for_log("[webview] probe: install refused \"not a valid pipe: front matter holds an alias inside the very node "
                           "it names, which would repeat for ever at line 2 column 8\"",
                           60s))
      << log_text();
  // Still running, its engine answering, and nothing installed.
  EXPECT_FALSE(wait_until(app_, Clock::now())) << "the application ended";
  EXPECT_TRUE(integration::engine_healthy(port_));
  EXPECT_FALSE(fs::exists(data_ / "pipes" / "loop"));
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// A connection as a user makes one in the settings: the ntfy topic typed into its form is a
// loopback stand-in, the test-and-save button sends it the test notification and saves the
// connection in the session's keyring, the tile shows it connected, and disconnect removes it.
TEST_F(AppSession, AConnectionIsTestedSavedAndRemovedFromItsForm) {
  // The session's keyring, where the application keeps a connection's credentials.
  unlock_keyring();
  if (HasFatalFailure()) return;

  std::atomic<int> notified{0};
  test::LoopbackHttpServer topic([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (request.method == "POST" && request.target == "/day-notes") ++notified;
    c.respond(200, "{}");
  });
  write_store();
  app_ = start_app("const topicUrl = " + Json(topic.url("/day-notes")).dump() + ";\n" + R"(
const say = (message) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + message });
const reached = new Set();
const step = (name, detail) => { if (!reached.has(name)) { reached.add(name); say(name + (detail ? " " + detail : "")); } };
const type = (input, text) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
setInterval(() => {
  if (!location.pathname.startsWith("/home")) return;
  const q = (s) => document.querySelector(s);
  if (!q('[data-section-content="connections"]')) {
    if (!q('[role="dialog"]')) q('[data-nav="settings"]')?.click();
    else q('[data-section="connections"]')?.click();
    return;
  }
  const tile = q('[data-tile="ntfy"]');
  if (!tile) return;
  const form = q('[data-form="ntfy"]');
  if (!form) { tile.click(); return; }
  const error = form.querySelector("[data-form-error]");
  if (error) step("form error", error.textContent);
  const input = form.querySelector('[data-field="topic_url"]');
  if (!reached.has("saved clicked")) {
    if (input.value !== topicUrl) { type(input, topicUrl); return; }
    step("saved clicked");
    form.querySelector('[data-action="test-save"]').click();
    return;
  }
  if (tile.getAttribute("data-connected") === "true" && !reached.has("disconnect clicked")) {
    step("connected");
    const disconnect = form.querySelector('[data-action="disconnect"]');
    if (disconnect) { step("disconnect clicked"); disconnect.click(); }
    return;
  }
  if (reached.has("disconnect clicked") && tile.getAttribute("data-connected") !== "true") step("removed");
}, 300);
)");
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_log("[webview] probe: connected", 240s)) << log_text();
  EXPECT_EQ(notified.load(), 1) << "the test notification reached the topic " << notified.load() << " times";
  EXPECT_TRUE(wait_for_log("[webview] probe: removed", 60s)) << log_text();
  EXPECT_EQ(log_text().find("probe: form error"), std::string::npos) << log_text();
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// Remote sync as a user runs it from its panel: the target saved in the panel is Debian's
// OpenSSH server on loopback, with the user's key and known hosts in the home folder; "sync now"
// copies the data folder there through the application's own sync command, and the panel then
// tells when the last sync ran.
TEST_F(AppSession, RemoteSyncFromItsPanelCopiesTheDataFolderToTheServer) {
  GLIMMERBOX_REQUIRE_TOOL("/usr/sbin/sshd", "ssh-keygen", "ssh-keyscan");
  test::SshServer server(root_.path() / "sshd");
  ASSERT_TRUE(server.ok()) << server.error();
  // The application's home is the session's: the client side of the server goes there.
  fs::copy(server.home() / ".ssh", root_.path() / ".ssh", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(seed_day(4, 0));
  const fs::path target = root_.path() / "target";
  const Json sync = {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"user", server.user()},
                     {"keyPath", "~/.ssh/id_ed25519"}, {"remotePath", target.string()}, {"intervalMinutes", 5},
                     {"enabled", false}};
  write_store();
  app_ = start_app("const syncSettings = " + Json(sync.dump()).dump() + ";\n" + R"(
const say = (message) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + message });
const reached = new Set();
const step = (name, detail) => { if (!reached.has(name)) { reached.add(name); say(name + (detail ? " " + detail : "")); } };
setInterval(() => {
  if (!location.pathname.startsWith("/home")) return;
  const q = (s) => document.querySelector(s);
  if (!reached.has("configured")) { localStorage.setItem("openclaw-sync-config", syncSettings); step("configured"); }
  if (!q('[data-section-content="connections"]')) {
    if (!q('[role="dialog"]')) q('[data-nav="settings"]')?.click();
    else q('[data-section="connections"]')?.click();
    return;
  }
  const panel = q('[data-panel="openclaw"]');
  if (!panel) { q('[data-tile="openclaw"]')?.click(); return; }
  const error = panel.querySelector("[data-sync-error]");
  if (error) step("sync error", error.textContent);
  const footer = panel.querySelector(".card-footer");
  if (reached.has("sync clicked") && footer && footer.textContent.startsWith("last sync")) { step("synced", footer.textContent); return; }
  const now = [...panel.querySelectorAll("button")].find((b) => b.textContent.includes("sync now"));
  if (now && !reached.has("sync clicked")) { step("sync clicked", panel.querySelector("[data-target]")?.textContent); now.click(); }
}, 300);
)");
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_log("[webview] probe: sync clicked", 240s)) << log_text();
  ASSERT_TRUE(wait_for_log("[webview] probe: synced", 120s)) << log_text();
  EXPECT_EQ(log_text().find("probe: sync error"), std::string::npos) << log_text();
  // The copy holds the seeded day's media, file for file, and the target's description.
  EXPECT_TRUE(fs::exists(target / "GLIMMERBOX.md")) << "nothing synced to " << target;
  int media = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data_ / "data")) {
    if (!entry.is_regular_file()) continue;
    ++media;
    const fs::path copy = target / "data" / fs::relative(entry.path(), data_ / "data");
    EXPECT_TRUE(fs::exists(copy) && fs::file_size(copy) == entry.file_size()) << copy;
  }
  EXPECT_GT(media, 0);
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// The engine on a port other than 3030 (the settings say which): the application's own
// timeline page shows the frames of that engine, the page being told the port by the
// application alone.
TEST_F(AppSession, TheTimelineShowsFramesOfTheEngineOnTheConfiguredPort) {
  GLIMMERBOX_REQUIRE_TOOL("sqlite3");
  ASSERT_NE(port_, 3030);
  ASSERT_NO_FATAL_FAILURE(seed_day(6, 0));
  std::string ids;
  ASSERT_NO_FATAL_FAILURE(query("SELECT id FROM frames", ids));
  write_store();
  app_ = start_app(std::string(kOnTheTimeline) + R"(
const timer = setInterval(() => {
  const viewer = document.querySelector(".frame-viewer");
  const frame = viewer && viewer.getAttribute("data-frame-id");
  if (!frame) return;
  clearInterval(timer);
  window.glimmerbox.invoke("write_browser_log", { level: "info",
    message: "probe: frame " + frame + " from port " + window.__GLIMMERBOX_ENGINE_PORT__ + " end" });
}, 250);
)");
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_log("[webview] probe: frame ", 240s)) << log_text();
  const std::string log = log_text();
  static const std::regex shown(R"(probe: frame (\d+) from port (\d+) end)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, shown)) << log;
  EXPECT_EQ(match[2].str(), std::to_string(port_));
  EXPECT_NE(("\n" + ids).find("\n" + match[1].str() + "\n"), std::string::npos)
      << "frame " << match[1] << " is not one of the seeded frames:\n" << ids;
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// The user opens the settings on the recording section (as the tray's Settings entry does),
// types another port and presses Apply & Restart: the engine stops on the old port and answers
// on the new one, and the page says the restart succeeded. A second change applied at once
// falls in the engine host's 30 s restart cool-down: the page shows the refusal. With
// GLIMMERBOX_SETTINGS_RESTARTS (the settings benchmark asks for 20) the changes go back and
// forth between two ports, each after the cool-down, and the test prints the time from the
// press to the engine healthy on its new port, p50 and p95.
TEST_F(AppSession, APortChangedInTheSettingsDialogRestartsTheEngineOnIt) {
  const char* runs_text = std::getenv("GLIMMERBOX_SETTINGS_RESTARTS");
  const bool bench = runs_text != nullptr;
  const int runs = bench ? std::max(1, std::atoi(runs_text)) : 2;
  write_store();
  const std::uint16_t other_port = integration::free_port();
  ASSERT_NE(other_port, port_);
  std::vector<std::uint16_t> ports;
  std::string port_list;
  for (int i = 0; i < runs; ++i) {
    ports.push_back(i % 2 == 0 ? other_port : port_);
    port_list += (i ? "," : "") + std::to_string(ports.back());
  }
  app_ = start_app("const PORTS = [" + port_list + "];\nconst PAUSE_MS = " + (bench ? "31000" : "0") + ";\n" + R"(
const say = (message) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + message });
if (location.pathname !== "/home") {
  setTimeout(() => window.glimmerbox.invoke("show_window", { window: { Home: { page: "recording" } } }), 1000);
} else {
  let round = 0, step = "type", busy = false, doneAt = 0;
  const storedPort = async () => (await window.glimmerbox.invoke("store_get", { path: "store.bin", key: "settings" }))?.port;
  setInterval(async () => {
    if (busy || round >= PORTS.length) return;
    busy = true;
    try {
      const port = PORTS[round];
      const input = document.querySelector('[data-settings-body="recording"] [data-field="port"]');
      const apply = document.querySelector('[data-apply-restart="top"]');
      if (!input || Date.now() < doneAt + PAUSE_MS) return;
      if (step === "type") {
        // As typing does: React reads the value the input event carries.
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, String(port));
        input.dispatchEvent(new Event("input", { bubbles: true }));
        step = "apply";
      } else if (step === "apply" && apply && !apply.disabled && (await storedPort()) === port) {
        apply.click();
        step = "wait";
        await say("applied " + round + " " + port);
      } else if (step === "wait" && !apply) {
        // The button goes once the restart succeeded; a failed one offers it again.
        await say("done " + round + " " + port + (/settings updated successfully/i.test(document.body.innerText) ? " reported" : " silent"));
        round++;
        step = "type";
        doneAt = Date.now();
      } else if (step === "wait" && apply && !apply.disabled) {
        await say("failed " + round + " " + port + (/error updating settings/i.test(document.body.innerText) &&
          /restart cooldown active/i.test(document.body.innerText) ? " with the reason shown" : ": " + document.body.innerText.slice(0, 300)));
        round = PORTS.length;
      }
    } finally {
      busy = false;
    }
  }, 100);
}
)");
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_engine(port_, 120s)) << "the application's engine never answered on port " << port_;
  std::vector<double> took_ms;
  std::uint16_t previous = port_;
  const std::uint16_t last_typed = ports.back();  // stored even when its restart is refused
  if (!bench) ports.pop_back();  // the refused one, checked below
  for (std::size_t round = 0; round < ports.size(); ++round) {
    const std::uint16_t port = ports[round];
    // The round is named: the same port comes back every other round.
    const std::string named = std::to_string(round) + " " + std::to_string(port);
    ASSERT_TRUE(wait_for_log("[webview] probe: applied " + named, 180s)) << log_text();
    const auto applied = Clock::now();
    ASSERT_TRUE(wait_for_engine(port, 120s)) << "the engine never answered on the new port " << port << "\n" << log_text();
    took_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - applied).count());
    EXPECT_FALSE(integration::engine_healthy(previous)) << "the old port " << previous << " still answers";
    ASSERT_TRUE(wait_for_log("[webview] probe: done " + named + " reported", 30s)) << log_text();
    previous = port;
  }
  if (!bench) {
    ASSERT_TRUE(wait_for_log("[webview] probe: failed 1 " + std::to_string(port_) + " with the reason shown", 30s)) << log_text();
    EXPECT_FALSE(integration::engine_healthy(port_));
  }
  std::sort(took_ms.begin(), took_ms.end());
  const auto at = [&](double q) { return took_ms[static_cast<std::size_t>(q * static_cast<double>(took_ms.size() - 1) + 0.5)]; };
  std::cout << "settings_restart_to_healthy_p50_ms: " << at(0.5) << "\nsettings_restart_to_healthy_p95_ms: " << at(0.95)
            << "\nsettings_restart_runs: " << took_ms.size() << "\n";
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
  const Json stored = Json::parse(test::read_file(data_ / "store.bin"), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["settings"]["port"], last_typed);
}

// A change made in one section of the settings and applied, as the user makes it. The section's
// part comes first and defines SECTION, change(body) (one step of the change on each call, true
// once it is made) and stored(settings) (true once store.bin holds it). The page is opened on
// the section as the tray does; Apply & Restart is pressed once the change is stored, and the
// probe reports "applied", then "restarted reported" when the page says the restart succeeded.
constexpr std::string_view kSectionChangeProbe = R"js(
if (location.pathname !== "/home") {
  setTimeout(() => window.glimmerbox.invoke("show_window", { window: { Home: { page: SECTION } } }), 1000);
} else {
  let step = "change", busy = false;
  setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      const body = document.querySelector('[data-settings-body="' + SECTION + '"]');
      const apply = document.querySelector('[data-apply-restart="top"]');
      if (!body) return;
      if (step === "change") {
        if (await change(body)) step = "apply";
      } else if (step === "apply" && apply && !apply.disabled &&
                 stored((await window.glimmerbox.invoke("store_get", { path: "store.bin", key: "settings" })) ?? {})) {
        apply.click();
        step = "restarting";
        await say("applied");
      } else if (step === "restarting" && !apply) {
        step = "done";
        await say("restarted" + (/settings updated successfully/i.test(document.body.innerText) ? " reported" : " silent"));
      }
    } finally {
      busy = false;
    }
  }, 150);
}
)js";

// What the section probes share: the report line and a count the engine answers.
constexpr std::string_view kSectionProbeTools = R"js(
const say = (message) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + message });
const countOf = async (sql) => {
  const r = await fetch("http://localhost:" + window.__GLIMMERBOX_ENGINE_PORT__ + "/raw_sql", { method: "POST",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify({ query: sql + " LIMIT 1" }) });
  return r.ok ? (await r.json())[0].n : 0;
};
)js";

// The privacy section's part: once the engine has stored frames of "Tally Book", open the
// ignored applications' picker and add that application (the recent one, or typed in).
constexpr std::string_view kIgnoreChange = R"js(
const SECTION = "privacy", APP = "Tally Book";
let pickStep = "wait";
const change = async (body) => {
  const picker = body.querySelector('[data-multiselect="ignoredWindows"]');
  if (!picker) return false;
  const input = picker.querySelector(".ms-list input.text-input");
  // Both applications seen first: what was stored before the change is checked for both.
  if (pickStep === "wait" && (await countOf("SELECT count(DISTINCT app_name) AS n FROM frames WHERE app_name IN ('" + APP + "', 'Quill Pad')")) === 2) {
    picker.querySelector(".ms-trigger").click();
    pickStep = "search";
  } else if (pickStep === "search" && input) {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, APP);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    pickStep = "pick";
  } else if (pickStep === "pick") {
    const option = picker.querySelector('[data-option="' + APP + '"]');
    if (option) option.click();
    else input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    return true;
  }
  return false;
};
const stored = (settings) => (settings.ignoredWindows ?? []).includes(APP);
)js";

// Two terminals of two applications take turns in front while the engine records the screen;
// the user adds one application to the ignored list in the privacy section and applies it: the
// engine, restarted, stores no more frames of that application and goes on storing the other's.
TEST_F(AppSession, AnApplicationIgnoredInThePrivacySectionStopsBeingCaptured) {
  GLIMMERBOX_REQUIRE_TOOL("xterm", "xdotool", "sqlite3");
  // The two applications, named by desktop entries of their window classes.
  const fs::path entries = root_.path() / "share" / "applications";
  fs::create_directories(entries);
  for (const auto& [file, name, window_class] : {std::tuple{"quill-pad.desktop", "Quill Pad", "Quillpad"},
                                                  std::tuple{"tally-book.desktop", "Tally Book", "Tallybook"}}) {
    std::ofstream(entries / file) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=xterm\nStartupWMClass="
                                  << window_class << "\n";
  }
  write_store([](SettingsStore& s) {
    s.recording.disable_vision = false;
    s.recording.fps = 2.0F;
  });
  std::vector<base::Child> terms;
  std::vector<std::string> windows;
  for (const auto& [window_class, geometry] : {std::pair{"Quillpad", "60x20+0+0"}, std::pair{"Tallybook", "60x20+640+0"}}) {
    auto term = display_->spawn({"xterm", "-class", window_class, "-T", window_class, "-geometry", geometry});
    ASSERT_TRUE(term) << term.error().message;
    terms.push_back(std::move(*term));
    auto found = base::run_process(base::ProcessOptions{.program = "xdotool",
                                                        .args = {"search", "--sync", "--class", std::string("^") + window_class + "$"},
                                                        .stdout_mode = base::OutputMode::kPipe},
                                   30s);
    ASSERT_TRUE(found && found->status.success()) << window_class << " never appeared";
    windows.push_back(found->out.substr(0, found->out.find('\n')));
  }
  app_ = start_app(std::string(kSectionProbeTools) + std::string(kIgnoreChange) + std::string(kSectionChangeProbe));
  ASSERT_GT(app_, 0);

  // The user works in one terminal, then the other, typing (without a window manager the input
  // focus is what names the window in front).
  std::atomic<bool> working{true};
  std::atomic<std::size_t> turns{0};
  std::thread user([&] {
    for (std::size_t turn = 0; working; ++turn) {
      const std::string& window = windows[turn % windows.size()];
      (void)base::run_process(base::ProcessOptions{.program = "xdotool", .args = {"windowfocus", "--sync", window}}, 10s);
      (void)base::run_process(base::ProcessOptions{.program = "xdotool", .args = {"type", "--delay", "30", "ab "}}, 10s);
      std::this_thread::sleep_for(700ms);
      turns = turn + 1;
    }
  });
  const auto stop_user = [&] {
    working = false;
    if (user.joinable()) user.join();
  };
  // Frames by application among the ids `range` selects.
  const auto counts = [&](const std::string& range) {
    std::string rows;
    query("SELECT app_name || ':' || count(*) FROM frames WHERE " + range + " GROUP BY app_name ORDER BY app_name", rows);
    return rows;
  };
  const std::string boundary = newest_id_at_restart("frames");
  // A few whole turns of each terminal on the restarted engine (at two frames a second each
  // turn is seen), and the other application's frames stored since.
  if (!boundary.empty()) {
    const std::size_t from = turns;
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(250ms)) {
      if (turns >= from + 7 && counts("id > " + boundary).find("Quill Pad:") != std::string::npos) break;
    }
  }
  stop_user();
  ASSERT_FALSE(boundary.empty()) << "frames by application:\n" << counts("id > 0") << log_text();
  const std::string before = counts("id <= " + boundary);
  EXPECT_NE(before.find("Quill Pad:"), std::string::npos) << before;
  EXPECT_NE(before.find("Tally Book:"), std::string::npos) << before;
  const std::string after = counts("id > " + boundary);
  EXPECT_NE(after.find("Quill Pad:"), std::string::npos) << "the other application stopped being captured too:\n" << after;
  EXPECT_EQ(after.find("Tally Book:"), std::string::npos) << "the ignored application is still captured:\n" << after;
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// The recording section's audio part: once the engine has stored chunks of both devices, take
// the speakers off the recording list.
constexpr std::string_view kRemoveDeviceChange = R"js(
const SECTION = "recording", GONE = "Speakers (output)", KEPT = "Microphone (input)";
const chunksOf = (device) => countOf("SELECT count(*) AS n FROM audio_chunks WHERE instr(file_path, '" + device + "') > 0");
const change = async (body) => {
  const tile = body.querySelector('[data-device="' + GONE + '"]');
  if (!tile || tile.getAttribute("aria-pressed") !== "true" || (await chunksOf(GONE)) === 0 || (await chunksOf(KEPT)) === 0) return false;
  tile.click();
  return true;
};
const stored = (settings) => !(settings.audioDevices ?? [GONE]).includes(GONE);
)js";

// The engine records the private sound server's microphone and speakers; the user takes the
// speakers off the recording list in the recording section and applies it: the restarted
// engine stores no more chunks of the speakers and goes on storing the microphone's.
TEST_F(AppSession, ADeviceRemovedInTheAudioSettingsStopsRecording) {
  GLIMMERBOX_REQUIRE_TOOL("pulseaudio", "pactl", "paplay", "sox", "ffmpeg", "sqlite3");
  test::PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready());
  // Transcriptions come from a loopback service, and no model is fetched from anywhere.
  test::LoopbackHttpServer transcriber([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(200, R"({"text":"a tone"})", {{"Content-Type", "application/json"}});
  });
  write_store([&](SettingsStore& s) {
    record_both_devices(s.recording, transcriber.url(""));
    s.recording.audio_chunk_duration = 4;
  });
  // Sound on both devices all along: a tone played into the microphone's feed and the speakers.
  const fs::path tone = root_.path() / "tone.wav";
  pulse.run("sox", {"-n", "-r", "16000", "-c", "1", tone.string(), "synth", "3", "sine", "440", "vol", "0.5"});
  app_ = start_app(std::string(kSectionProbeTools) + std::string(kRemoveDeviceChange) + std::string(kSectionChangeProbe));
  ASSERT_GT(app_, 0);
  std::atomic<bool> playing{true};
  std::vector<std::thread> players;
  for (const char* sink : {"micfeed", "spk"}) {
    players.emplace_back([&, sink] {
      while (playing) pulse.play(tone, sink);
    });
  }
  const auto stop_players = [&] {
    playing = false;
    for (auto& p : players) if (p.joinable()) p.join();
  };
  const auto chunks_after = [&](const std::string& id) {
    std::string rows;
    query("SELECT coalesce(sum(instr(file_path, 'Microphone (input)') > 0), 0) || ' ' ||"
          " coalesce(sum(instr(file_path, 'Speakers (output)') > 0), 0)"
          " FROM audio_chunks WHERE id > " + id, rows);
    return rows;
  };
  const std::string boundary = newest_id_at_restart("audio_chunks");
  // A few chunks' worth of recording on the restarted engine: both devices were started
  // together and cut chunks of one length, so by the microphone's third chunk the speakers
  // would have stored theirs too.
  if (!boundary.empty()) {
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(250ms)) {
      std::istringstream counted(chunks_after(boundary));
      int microphone = 0;
      counted >> microphone;
      if (microphone >= 3) break;
    }
  }
  stop_players();
  ASSERT_FALSE(boundary.empty()) << "chunks of the microphone and the speakers: " << chunks_after("0") << "\n" << log_text();
  // Counts of the microphone's and the speakers' chunks stored since the restart.
  std::istringstream after(chunks_after(boundary));
  int microphone = 0, speakers = -1;
  after >> microphone >> speakers;
  EXPECT_GT(microphone, 0) << "the microphone stopped recording too";
  EXPECT_EQ(speakers, 0) << "the removed speakers are still recorded";
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// The user quits while the engine is busy: recording sound and the screen, searches, frame
// images and health checks arriving without pause, event sockets open and frame streams being
// opened one after another. Every SIGTERM ends the application within 5 s with status 0, and
// no frame stream opened later than a moment after the signal (the stop stops serving at
// once, instead of taking WebSockets while capture hands off). GLIMMERBOX_LOAD_STOP_COUNT runs
// (10 by default).
TEST_F(AppSession, SigtermsUnderLoadEndItWithin5sAndNoStreamOpensAfterThem) {
  GLIMMERBOX_REQUIRE_TOOL("pulseaudio", "pactl", "paplay", "sox", "ffmpeg");
  test::PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready());
  test::LoopbackHttpServer transcriber([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(200, R"({"text":"a tone"})", {{"Content-Type", "application/json"}});
  });
  auto seeded = integration::seed_day(data_, 300, 60, 100);
  ASSERT_TRUE(seeded) << seeded.error().message;
  const std::int64_t last_frame = (*seeded)["last_frame_id"].get<std::int64_t>();
  write_store([&](SettingsStore& s) {
    record_both_devices(s.recording, transcriber.url(""));
    s.recording.audio_chunk_duration = 2;
    s.recording.disable_vision = false;
    s.recording.fps = 2.0F;
  });
  const fs::path tone = root_.path() / "tone.wav";
  pulse.run("sox", {"-n", "-r", "16000", "-c", "1", tone.string(), "synth", "3", "sine", "440", "vol", "0.5"});
  // Sound on both devices all along; the players end with the test, however it ends.
  struct Players {
    std::atomic<bool> playing{true};
    std::vector<std::thread> threads;
    ~Players() {
      playing = false;
      for (auto& t : threads) t.join();
    }
  } players;
  for (const char* sink : {"micfeed", "spk"}) {
    players.threads.emplace_back([&, sink] {
      while (players.playing) pulse.play(tone, sink);
    });
  }
  const char* count_text = std::getenv("GLIMMERBOX_LOAD_STOP_COUNT");
  const int count = count_text != nullptr ? std::max(1, std::atoi(count_text)) : 10;
  std::vector<long long> stop_ms;
  for (int run = 0; run < count; ++run) {
    app_ = start_app("");
    ASSERT_GT(app_, 0);
    ASSERT_TRUE(wait_for_engine(port_, 120s)) << "run " << run << ": the engine never answered\n" << log_text();
    // Capture and the sound devices get going, so that the stop has segments to hand off.
    std::this_thread::sleep_for(3s);

    std::atomic<bool> loading{true};
    std::atomic<Clock::rep> signalled_at{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<long long> latest_stream_ms{-1};  // the latest upgrade begun after the signal that opened
    std::atomic<int> answered{0};
    std::vector<std::thread> load;
    const std::vector<std::string> targets = {
        "/search?q=tone&limit=20", "/health", "/frames/" + std::to_string(last_frame),
        "/frames/" + std::to_string(last_frame - 250), "/search?content_type=ocr&limit=50&offset=20"};
    for (int i = 0; i < 10; ++i) {
      load.emplace_back([&, i] {
        for (std::size_t k = i; loading.load(); ++k) {
          try {
            if (test::http_request(port_, "GET", targets[k % targets.size()]).status != 0) ++answered;
          } catch (const std::exception&) {
            std::this_thread::sleep_for(20ms);  // refused: the engine is going
          }
        }
      });
    }
    for (int i = 0; i < 4; ++i) {
      load.emplace_back([&] {
        while (loading.load()) {
          test::LoopbackWebSocket events(port_, "/ws/events");
          if (!events.is_open()) {
            std::this_thread::sleep_for(20ms);
            continue;
          }
          while (loading.load() && events.read()) {
          }
        }
      });
    }
    for (int i = 0; i < 2; ++i) {
      load.emplace_back([&] {
        while (loading.load()) {
          const Clock::time_point begun = Clock::now();
          test::LoopbackWebSocket stream(port_, "/stream/frames");
          const Clock::time_point signalled{Clock::duration(signalled_at.load())};
          if (stream.status() == 101 && begun > signalled) {
            const long long after = std::chrono::duration_cast<std::chrono::milliseconds>(begun - signalled).count();
            if (after > latest_stream_ms.load()) latest_stream_ms.store(after);
          }
          std::this_thread::sleep_for(10ms);
        }
      });
    }
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::kill(app_, SIGTERM), 0);
    const Clock::time_point signalled = Clock::now();
    signalled_at.store(signalled.time_since_epoch().count());
    const std::optional<int> status = wait_until(app_, signalled + 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
    loading.store(false);
    for (auto& thread : load) thread.join();
    if (!status) {
      const std::string stacks = integration::thread_stacks(app_);
      FAIL() << "run " << run << ": still running 5 s after SIGTERM under load\n" << stacks << "\n" << log_text();
    }
    app_ = -1;
    stop_ms.push_back(took);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "run " << run << ": wait status " << *status;
    EXPECT_GT(answered.load(), 0) << "run " << run << ": no request was answered under load";
    // The signal reaches the stop through GTK's loop, in a few milliseconds even on a busy
    // machine; before the stop began serving ended only after capture's hand-off (0.7-1.3 s).
    EXPECT_LT(latest_stream_ms.load(), 500) << "run " << run << ": a frame stream opened "
                                             << latest_stream_ms.load() << " ms after SIGTERM";
    std::cout << "run " << run << ": " << answered.load() << " requests answered, stopped " << took
              << " ms after SIGTERM; latest stream opened after it: " << latest_stream_ms.load() << " ms\n";
  }
  std::sort(stop_ms.begin(), stop_ms.end());
  if (!stop_ms.empty()) {
    std::cout << "stop under load over " << stop_ms.size() << " runs: median " << stop_ms[stop_ms.size() / 2]
              << " ms, slowest " << stop_ms.back() << " ms\n";
  }
}

// In a sanitizer build: what the desktop libraries (not built with the sanitizer) keep until
// the process ends, or synchronise with locks the sanitizer cannot see, is not reported.
std::vector<std::pair<std::string, std::optional<std::string>>> sanitizer_options() {
  const std::string folder = GLIMMERBOX_SANITIZER_SUPPRESSIONS;
  const auto with = [](const char* name, const std::string& option) {
    const char* set = std::getenv(name);
    return std::make_pair(std::string(name), std::optional<std::string>(set != nullptr && *set != '\0' ? std::string(set) + ":" + option : option));
  };
  return {with("LSAN_OPTIONS", "suppressions=" + folder + "/lsan.supp:print_suppressions=0"),
          with("TSAN_OPTIONS", "suppressions=" + folder + "/tsan.supp:print_suppressions=0"),
          with("UBSAN_OPTIONS", "print_stacktrace=1")};
}

// The real executable, started as users start it (without NO_AT_BRIDGE, capturing with its
// accessibility client on), stopped by SIGTERM at random moments of its start-up: every stop
// ends within 5 s with exit code 0 (or, before the handler exists, by the signal itself), and a
// sanitizer build reports nothing.
TEST_F(AppSession, SigtermsAtRandomMomentsOfStartUpEndItCleanly) {
  write_store([](SettingsStore& s) {
    s.recording.disable_vision = false;
    s.recording.enable_accessibility = true;
    s.recording.fps = 2.0F;
  });
  const char* count_text = std::getenv("GLIMMERBOX_STOP_LOOP_COUNT");
  const int count = count_text != nullptr ? std::max(1, std::atoi(count_text)) : 4;
  // Another build of the executable (a sanitizer build's) may be named.
  const char* other = std::getenv("GLIMMERBOX_STOP_LOOP_EXECUTABLE");
  const std::string program = other != nullptr && *other != '\0' ? other : GLIMMERBOX_APP_EXECUTABLE;
  std::mt19937 random(std::random_device{}());
  // Past the moment capture and its accessibility client start, also in a sanitizer build.
  std::uniform_int_distribution<int> moment_ms(0, 8000);
  for (int run = 0; run < count; ++run) {
    base::ProcessOptions options;
    options.program = program;
    options.env_changes = sanitizer_options();
    options.env_changes.emplace_back("NO_AT_BRIDGE", std::nullopt);
    options.stdout_mode = base::OutputMode::kDiscard;
    options.stderr_mode = base::OutputMode::kPipe;
    auto app = base::spawn_process(options);
    ASSERT_TRUE(app) << app.error().message;
    const int delay = moment_ms(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ASSERT_TRUE(app->kill(SIGTERM));
    const auto signalled = Clock::now();
    base::Result<base::ExitStatus> ended = app->wait(base::deadline_after(5s));
    if (!ended) {
      const std::string stacks = integration::thread_stacks(app->pid());
      std::cout << stacks << "\n";
      (void)app->kill(SIGKILL);
      (void)app->wait(base::deadline_after(10s));
      FAIL() << "run " << run << ": still running 5 s after a SIGTERM " << delay << " ms into its start-up\n"
             << app->take_output(base::ChildStream::kStderr) << "\nthe log:\n" << log_text();
    }
    const std::string report = app->take_output(base::ChildStream::kStderr);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    EXPECT_TRUE(ended->success() || ended->signal == SIGTERM)
        << "run " << run << " (SIGTERM at " << delay << " ms): " << ended->describe() << "\n" << report;
    for (const char* mark : {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer", "runtime error:"}) {
      EXPECT_EQ(report.find(mark), std::string::npos) << "run " << run << " (SIGTERM at " << delay << " ms):\n" << report;
    }
    std::cout << "run " << run << ": SIGTERM at " << delay << " ms, ended " << took.count() << " ms later\n";
  }
}

// The processes of the applications the accessibility registry of this session lists (each one
// whose toolkit's bridge registered it), or none when the registry cannot be asked.
std::optional<std::vector<pid_t>> registered_accessible_apps() {
  const auto call = [](std::vector<std::string> args) -> std::optional<std::string> {
    auto out = base::run_process(base::ProcessOptions{.program = "gdbus",
                                                      .args = std::move(args),
                                                      .stdout_mode = base::OutputMode::kPipe,
                                                      .stderr_mode = base::OutputMode::kPipe},
                                 20s);
    if (!out || !out->status.success()) return std::nullopt;
    return out->out;
  };
  const auto address = call({"call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                             "--method", "org.a11y.Bus.GetAddress"});
  std::smatch found;
  if (!address || !std::regex_search(*address, found, std::regex("'([^']+)'"))) return std::nullopt;
  const std::string bus = found[1];
  const auto children = call({"call", "--address", bus, "--dest", "org.a11y.atspi.Registry", "--object-path",
                              "/org/a11y/atspi/accessible/root", "--method", "org.a11y.atspi.Accessible.GetChildren"});
  if (!children) return std::nullopt;
  std::vector<pid_t> pids;
  const std::regex name("'(:[0-9.]+)'");
  for (auto it = std::sregex_iterator(children->begin(), children->end(), name); it != std::sregex_iterator(); ++it) {
    const auto pid = call({"call", "--address", bus, "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                           (*it)[1].str()});
    std::smatch number;
    if (pid && std::regex_search(*pid, number, std::regex("uint32 ([0-9]+)"))) pids.push_back(std::stoi(number[1]));
  }
  return pids;
}

// The processes descending from `ancestor` whose command name is `comm`.
std::vector<pid_t> descendants_named(pid_t ancestor, std::string_view comm) {
  const auto parent_of = [](pid_t pid) -> pid_t {
    const std::string stat = test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
  };
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    std::string own = test::read_file(entry.path() / "comm");
    while (!own.empty() && own.back() == '\n') own.pop_back();
    if (own != comm) continue;
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == ancestor) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Started as users start it, without NO_AT_BRIDGE, in a session whose accessibility bus is up:
// GTK's own accessibility bridge would share libatspi's one connection with the engine's
// accessibility client, whose threads then ran the bridge's handlers and whose calls went
// unanswered for seconds. The application keeps its windows off the bus, its capture reads the
// window of another application from it, the programs it starts (its web process) get the
// user's environment, and a SIGTERM ends it cleanly.
TEST_F(AppSession, StartedWithoutNoAtBridgeItsAccessibilityCaptureHasTheBusToItself) {
  GLIMMERBOX_REQUIRE_TOOL("xdotool", "sqlite3", "gdbus");
  ::unsetenv("NO_AT_BRIDGE");
  write_store([](SettingsStore& s) {
    s.recording.disable_vision = false;
    s.recording.enable_accessibility = true;
    s.recording.fps = 2.0F;
  });
  // Another application with its bridge on, once the registry lists it.
  base::ProcessOptions window;
  window.program = GLIMMERBOX_A11Y_TEST_WINDOW;
  window.args = {"Ledger Test Window"};
  window.env_changes = {{"GTK_A11Y", "atspi"}};
  window.stderr_mode = base::OutputMode::kDiscard;
  window.new_process_group = true;
  auto other = base::spawn_process(window);
  ASSERT_TRUE(other) << other.error().message;
  auto ready = other->read_line(base::ChildStream::kStdout, base::deadline_after(30s));
  ASSERT_TRUE(ready && *ready) << "the test window did not start";
  const auto listed = [](pid_t pid) {
    const auto apps = registered_accessible_apps();
    return apps && std::find(apps->begin(), apps->end(), pid) != apps->end();
  };
  for (const auto until = Clock::now() + 30s; !listed(other->pid()) && Clock::now() < until;) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(listed(other->pid())) << "the accessibility registry never listed the test window";

  app_ = start_app("");
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_engine(port_, 120s)) << "the application's engine never answered on port " << port_;
  ASSERT_TRUE(wait_for_log("event-driven capture started", 60s)) << log_text();

  // The user works in the other window (without a window manager the input focus names it).
  bool read = false;
  for (const auto until = Clock::now() + 90s; !read && Clock::now() < until;) {
    (void)base::run_process(base::ProcessOptions{.program = "xdotool",
                                                 .args = {"search", "--name", "^Ledger Test Window$", "windowfocus"}},
                            20s);
    std::this_thread::sleep_for(1s);
    std::string count;
    query("SELECT count(*) FROM frames WHERE text_source IN ('accessibility', 'hybrid') "
          "AND full_text LIKE '%Quarterly ledger%'",
          count);
    read = !count.empty() && count != "0\n";
  }
  std::string frames;
  if (!read) query("SELECT app_name, window_name, text_source, substr(full_text, 1, 60) FROM frames", frames);
  EXPECT_TRUE(read) << "no frame of the other window was read from the accessibility tree; the frames:\n"
                    << frames << log_text();
  EXPECT_FALSE(listed(app_)) << "the application's own windows are on the accessibility bus";
  const std::vector<pid_t> web = descendants_named(app_, "WebKitWebProces");
  EXPECT_FALSE(web.empty()) << "no web process of the application was found";
  for (const pid_t pid : web) {
    EXPECT_EQ(test::read_file(fs::path("/proc") / std::to_string(pid) / "environ").find("NO_AT_BRIDGE="),
              std::string::npos)
        << "the web process " << pid << " got NO_AT_BRIDGE, which the user never set";
  }

  ASSERT_EQ(::kill(app_, SIGTERM), 0);
  const std::optional<int> status = wait_until(app_, Clock::now() + 5s);
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM\n" << integration::thread_stacks(app_);
  app_ = -1;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  const std::string log = log_text();
  // A call into libatspi that held the lock for seconds.
  EXPECT_EQ(log.find("the accessibility service is busy"), std::string::npos) << log;
  (void)other->kill(SIGTERM);
}

// With software rendering (Xvfb here; a remote session without GPU) only the web process
// draws, so the application's own process, which hosts the engine all day, loads no GL driver:
// neither Mesa's nor the LLVM behind it (about 50 MB resident). The web process, which cannot
// start without one, still gets its driver, and none of the variables that keep it out here.
TEST_F(AppSession, WithSoftwareRenderingOnlyTheWebProcessLoadsAGlDriver) {
  write_store();
  app_ = start_app(std::string(kOnTheTimeline) + R"(
addEventListener("load", () => requestAnimationFrame(() => requestAnimationFrame(() =>
  window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: painted" }))));
)");
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_log("[webview] probe: painted", 240s)) << log_text();
  const auto proc = [](pid_t pid, const char* file) { return test::read_file(fs::path("/proc") / std::to_string(pid) / file); };
  const std::string own = proc(app_, "maps");
  EXPECT_EQ(own.find("_dri.so"), std::string::npos) << "the application's own process loaded a GL driver";
  EXPECT_EQ(own.find("libLLVM"), std::string::npos);
  const std::vector<pid_t> web = descendants_named(app_, "WebKitWebProces");
  ASSERT_FALSE(web.empty()) << "no web process of the application was found";
  for (const pid_t pid : web) {
    EXPECT_NE(proc(pid, "maps").find("_dri.so"), std::string::npos) << "the web process " << pid << " has no GL driver";
    const std::string environ = proc(pid, "environ");
    EXPECT_EQ(environ.find("__EGL_VENDOR_LIBRARY_FILENAMES="), std::string::npos) << "web process " << pid;
    EXPECT_EQ(environ.find("GDK_GL="), std::string::npos) << "web process " << pid;
  }
  ASSERT_EQ(::kill(app_, SIGTERM), 0);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// The tray menu as a panel reads it over D-Bus, or empty text when it cannot be read.
std::string tray_layout(const std::string& name) {
  auto out = base::run_process(base::ProcessOptions{.program = "gdbus",
                                                    .args = {"call", "--session", "--dest", name, "--object-path", "/MenuBar",
                                                             "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                                                    .stdout_mode = base::OutputMode::kPipe,
                                                    .stderr_mode = base::OutputMode::kPipe},
                               20s);
  return out && out->status.success() ? out->out : std::string();
}

using integration::keep_screenshot;

// Clicks the tray item labelled `label` as a panel does (dbusmenu's "clicked" event). The menu
// is rebuilt from time to time, with new item ids: the id is read from the layout each time.
// The id of the tray item labelled `label` in the current layout, or "" when it is not there
// within a few seconds: the menu follows the engine's state a moment after the log says it
// changed.
std::string tray_item_id(const std::string& name, const std::string& label) {
  const std::regex item("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
  std::smatch found;
  std::string layout;
  const auto deadline = Clock::now() + 10s;
  while (!std::regex_search(layout = tray_layout(name), found, item)) {
    if (Clock::now() >= deadline) return {};
    std::this_thread::sleep_for(100ms);
  }
  return found[1].str();
}

// A click on the tray item `id` as a panel sends it (dbusmenu's "clicked" event).
bool send_tray_click(const std::string& name, const std::string& id) {
  auto clicked = base::run_process(base::ProcessOptions{.program = "gdbus",
                                                        .args = {"call", "--session", "--dest", name, "--object-path",
                                                                 "/MenuBar", "--method", "com.canonical.dbusmenu.Event",
                                                                 id, "clicked", "<0>", "0"},
                                                        .stdout_mode = base::OutputMode::kPipe,
                                                        .stderr_mode = base::OutputMode::kPipe},
                                   20s);
  return clicked && clicked->status.success();
}

// A click the menu refuses (its id gone with a rebuild between reading the layout and the
// click: the item was not activated) is sent again with the id read anew.
bool click_tray_item(const std::string& name, const std::string& label) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    const std::string id = tray_item_id(name, label);
    if (id.empty()) return false;
    if (send_tray_click(name, id)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// How many lines of `text` contain `what`.
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A user whose recordings folder is a link to another disk: the application's own engine
// refuses every snapshot there, and Settings -> Recording (the page as the application opens it,
// following /health by itself) and the tray's menu as a panel reads it say so in the engine's
// sentence, which names the link and what to do; nothing is written where the link leads.
TEST_F(AppSession, ALinkedRecordingsFolderIsSaidInSettingsRecordingAndTheTray) {
  GLIMMERBOX_REQUIRE_TOOL("gdbus", "xterm", "xdotool");
  write_store([](SettingsStore& s) { s.recording.disable_vision = false; });
  // A window of another application for the user to work in: the application's own windows
  // are never recorded.
  auto term = display_->spawn({"xterm", "-class", "Ledgerpad", "-T", "Ledgerpad", "-geometry", "80x24+0+0"});
  ASSERT_TRUE(term) << term.error().message;
  auto found = base::run_process(base::ProcessOptions{.program = "xdotool",
                                                      .args = {"search", "--sync", "--class", "^Ledgerpad$"},
                                                      .stdout_mode = base::OutputMode::kPipe},
                                 30s);
  ASSERT_TRUE(found && found->status.success()) << "the terminal never appeared";
  const std::string window = found->out.substr(0, found->out.find('\n'));
  const fs::path outside = root_.path() / "other-disk";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, data_ / "data");
  app_ = start_app(R"js(
if (location.pathname === "/home" && new URLSearchParams(location.search).get("section") !== "recording") {
  location.replace("/home?section=recording");
} else if (location.pathname === "/home") {
  const timer = setInterval(() => {
    const note = document.querySelector('[data-settings-body="recording"] [data-note="recording-write"]');
    if (!note) return;
    clearInterval(timer);
    window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: recording-write " + note.textContent });
  }, 200);
}
)js");
  ASSERT_GT(app_, 0);
  const std::string tray = "org.kde.StatusNotifierItem-" + std::to_string(app_) + "-1";
  ASSERT_TRUE(bus_->wait_for_name(tray, 120s)) << "the application's tray never appeared";
  // The user types in the terminal (without a window manager the input focus names the window
  // in front), for the capture to try to store what changes.
  const std::string marker = "[webview] probe: recording-write ";
  const auto deadline = Clock::now() + 120s;
  while (log_text().find(marker) == std::string::npos && Clock::now() < deadline) {
    (void)base::run_process(base::ProcessOptions{.program = "xdotool", .args = {"windowfocus", "--sync", window}}, 10s);
    (void)base::run_process(base::ProcessOptions{.program = "xdotool", .args = {"type", "--delay", "30", "ab "}}, 10s);
    std::this_thread::sleep_for(500ms);
  }
  const std::string log = log_text();
  const std::size_t at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << "Settings -> Recording never said why nothing is saved\n" << log;
  const std::string shown = log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());

  const Json health = integration::engine_get_json(port_, "/health");
  const std::string said = health.is_object() ? health["pipeline"].value("write_problem", "") : "";
  ASSERT_FALSE(said.empty()) << health.dump();
  EXPECT_EQ(shown, said) << "the page shows the engine's sentence as it stands";
  EXPECT_NE(said.find("the recordings folder " + (data_ / "data").string() + " is a link to " + outside.string()),
            std::string::npos) << said;
  EXPECT_NE(said.find("GLIMMERBOX_DATA_DIR"), std::string::npos) << said;
  std::string layout;
  for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(250ms)) {
    layout = tray_layout(tray);
    if (layout.find(" is a link to " + outside.string()) != std::string::npos) break;
  }
  EXPECT_NE(layout.find("\u26A0 Recordings cannot be saved: the recordings folder " + (data_ / "data").string()),
            std::string::npos) << layout;
  EXPECT_TRUE(fs::is_empty(outside)) << "a snapshot was written where the link leads";
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 20s));
  app_ = -1;
}

// The tray's Stop and Start, clicked over the session bus while two windows' pages are open
// (home and timeline): each click stops or starts the engine once (the pages only count the
// item's use), and a Start that comes inside the restart cool-down of the last start waits it
// out and then starts, instead of leaving recording off while something says it started.
TEST_F(AppSession, TheTraysStartAfterAStopStartsTheEngineOncePerClickAfterTheCooldown) {
  GLIMMERBOX_REQUIRE_TOOL("gdbus");
  write_store();
  std::string name;
  ASSERT_NO_FATAL_FAILURE(start_with_tray(name));
  // The home window opens at start; the timeline item opens the main window beside it, a
  // second page that hears the tray's events.
  ASSERT_TRUE(click_tray_item(name, "Timeline"));
  std::this_thread::sleep_for(3s);  // its page loads

  const auto engine_down_within = [&](std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (integration::engine_healthy(port_)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  ASSERT_TRUE(click_tray_item(name, "Stop recording"));
  ASSERT_TRUE(engine_down_within(30s)) << log_text();
  ASSERT_TRUE(click_tray_item(name, "Start recording"));
  ASSERT_TRUE(wait_for_engine(port_, 60s)) << log_text();
  ASSERT_TRUE(wait_for_log("start recording: the engine is running", 30s)) << log_text();
  // Stopped again and started 2 s later: inside the 30 s cool-down of that start.
  ASSERT_TRUE(click_tray_item(name, "Stop recording"));
  ASSERT_TRUE(engine_down_within(30s)) << log_text();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(click_tray_item(name, "Start recording"));
  ASSERT_TRUE(wait_for_log("when its cool-down ends", 30s)) << log_text();
  ASSERT_TRUE(wait_for_engine(port_, 60s)) << "the start after the cool-down never came\n" << log_text();
  ASSERT_TRUE(wait_for_log("start recording: the engine is running", 5s));
  std::this_thread::sleep_for(1s);

  const std::string text = log_text();
  EXPECT_EQ(occurrences(text, "Starting glimmerbox server"), 2u) << "one start per click, not one per page\n" << text;
  EXPECT_EQ(occurrences(text, "Stopping glimmerbox server"), 2u) << text;
  EXPECT_EQ(occurrences(text, "start recording: the engine is running"), 2u) << text;
  EXPECT_EQ(occurrences(text, "Restart cooldown active"), 0u) << "the start waited instead of being refused\n" << text;
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// Two clicks on the tray moments apart, as a hurried user gives them: the engine ends in the state
// of the second, and the tray's status line says so (a Stop given while the Start's engine was
// still starting used to be lost, the engine serving afterwards while the user had been told
// "Recording stopped").
TEST_F(AppSession, TheLastOfTwoQuickTrayClicksDecidesWhetherItRecordsAndTheTraySaysSo) {
  GLIMMERBOX_REQUIRE_TOOL("gdbus");
  write_store();
  std::string name;
  ASSERT_NO_FATAL_FAILURE(start_with_tray(name));
  // The menu is rebuilt as the status changes, with new ids: both are read from one layout,
  // right before the clicks.
  const auto quick_pair = [&](const std::string& first_label, const std::string& second_label) {
    const std::string layout = tray_layout(name);
    const auto id_of = [&layout](const std::string& label) {
      std::smatch found;
      const std::regex item("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
      return std::regex_search(layout, found, item) ? found[1].str() : std::string();
    };
    const std::string first = id_of(first_label);
    const std::string second = id_of(second_label);
    ASSERT_FALSE(first.empty() || second.empty()) << layout;
    // The second is sent as soon as the first was taken, as a user's second click follows the
    // first: two clicks sent at once by two processes may reach the tray in either order.
    EXPECT_TRUE(send_tray_click(name, first));
    EXPECT_TRUE(send_tray_click(name, second));
  };
  const auto tray_says = [&](const std::string& status, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (tray_layout(name).find(status) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  };
  // The engine stays as it is for `span`.
  const auto stays = [&](bool serving, std::chrono::seconds span) {
    for (const auto until = Clock::now() + span; Clock::now() < until;) {
      if (integration::engine_healthy(port_) != serving) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  };

  ASSERT_TRUE(click_tray_item(name, "Stop recording"));
  ASSERT_TRUE(tray_says("Stopped'", 30s)) << tray_layout(name);

  const auto stops_done = [&](std::size_t count) {
    const auto deadline = Clock::now() + 60s;
    while (occurrences(log_text(), "stop recording: the engine is stopped") < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  ASSERT_TRUE(stops_done(1)) << log_text();
  ASSERT_NO_FATAL_FAILURE(quick_pair("Start recording", "Stop recording"));
  ASSERT_TRUE(stops_done(2)) << log_text();
  EXPECT_TRUE(stays(false, 5s)) << "the engine serves after the last click, a Stop\n" << log_text();
  EXPECT_TRUE(tray_says("Stopped'", 15s)) << tray_layout(name);

  ASSERT_NO_FATAL_FAILURE(quick_pair("Stop recording", "Start recording"));
  ASSERT_TRUE(wait_for_engine(port_, 60s)) << "no engine after the last click, a Start\n" << log_text();
  EXPECT_TRUE(stays(true, 5s)) << log_text();
  EXPECT_TRUE(tray_says("Recording'", 15s)) << tray_layout(name);
  EXPECT_EQ(occurrences(log_text(), "start recording: refused"), 0u) << log_text();
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// The tray's status line follows the engine that records, not the port the settings name: a
// port typed into the recording settings and not applied (the page keeps it in store.bin at
// once) left the tray asking a port where nothing answers, and it said "Stopped" 30 s later
// while frames were being recorded. Screen capture on, audio asked for with no sound server
// (the engine is degraded, not stopped).
TEST_F(AppSession, ThePortTypedInTheSettingsLeavesTheTraySayingRecordingWhileTheEngineRecords) {
  GLIMMERBOX_REQUIRE_TOOL("gdbus");
  write_store([](SettingsStore& settings) {
    settings.recording.disable_vision = false;
    settings.recording.disable_audio = false;
    settings.recording.use_system_default_audio = false;
    settings.recording.audio_devices = {"Microphone (input)"};
    integration::speech_models_from_nowhere(settings.recording);
  });
  const std::uint16_t typed = integration::free_port();
  // Nothing answers there, and nothing is started for it.
  ::setenv("PULSE_SERVER", ("unix:" + (root_.path() / "no-sound-server").string()).c_str(), 1);
  app_ = start_app("const TYPED = " + std::to_string(typed) + ";\n" + R"(
const say = (message) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + message });
if (location.pathname !== "/home") {
  setTimeout(() => window.glimmerbox.invoke("show_window", { window: { Home: { page: "recording" } } }), 1000);
} else {
  let typedIn = false, said = false;
  setInterval(async () => {
    const input = document.querySelector('[data-settings-body="recording"] [data-field="port"]');
    if (!input || said) return;
    if (!typedIn) {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, String(TYPED));
      input.dispatchEvent(new Event("input", { bubbles: true }));
      typedIn = true;
    } else if ((await window.glimmerbox.invoke("store_get", { path: "store.bin", key: "settings" }))?.port === TYPED) {
      said = true;
      await say("typed, not applied");
    }
  }, 200);
}
)");
  ::unsetenv("PULSE_SERVER");
  ASSERT_GT(app_, 0);
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(app_) + "-1";
  ASSERT_TRUE(bus_->wait_for_name(name, 120s)) << "the application's tray never appeared";
  ASSERT_TRUE(wait_for_engine(port_, 120s)) << log_text();
  ASSERT_TRUE(wait_for_log("[webview] probe: typed, not applied", 120s)) << log_text();
  // Past the 30 failed checks after which the tray says "Stopped", and its 5 s menu updates.
  std::string layout;
  for (const auto until = Clock::now() + 40s; Clock::now() < until;) {
    layout = tray_layout(name);
    ASSERT_EQ(layout.find("Stopped'"), std::string::npos) << "the tray says stopped while it records\n" << layout;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_NE(layout.find("Recording'"), std::string::npos) << layout;
  const Json health = Json::parse(test::http_request(port_, "GET", "/health").body, nullptr, false);
  EXPECT_EQ(health.value("frame_status", ""), "ok") << health.dump();
  EXPECT_FALSE(integration::engine_healthy(typed)) << "the typed port was applied";
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// The probe reports the step shown, skips sign-in once the page offers it, and in the reading
// step opens the welcome page (in a browser that fails) and goes on with "Next" once it can;
// the test then presses the show shortcut: only the page's own timers set the pace.
constexpr std::string_view kOnboardingProbe = R"js(
if (location.pathname.startsWith("/onboarding")) {
  const say = (m) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + m });
  let last = "", opened = false;
  setInterval(() => {
    const step = document.querySelector("[data-step]")?.getAttribute("data-step");
    if (!step) return;
    if (step !== last) { last = step; say("step " + step); }
    const skip = document.querySelector("[data-onboarding-skip]");
    if (step === "login" && skip) skip.click();
    const open = document.querySelector(".onb-read .onb-wide .onb-primary");
    if (step === "read" && open && !opened) { opened = true; open.click(); }
    const next = document.querySelector(".onb-read .onb-next");
    if (step === "read" && next && !next.disabled) next.click();
  }, 100);
}
)js";

TEST_F(AppSession, AFreshInstallGoesThroughOnboardingToARecordingEngineAndTheFullTrayMenu) {
  GLIMMERBOX_REQUIRE_TOOL("gdbus", "xdotool");
  // Settings of a light engine on a port of its own, and no onboarding record: a first start.
  std::ofstream(data_ / "store.bin") << base::dump_json(Json{{"settings", integration::light_engine_settings(port_).to_json()}});
  integration::install_default_browser(root_.path(), "Failing Browser", "exit 1");
  app_ = start_app(std::string(kOnboardingProbe));
  ASSERT_GT(app_, 0);
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(app_) + "-1";
  ASSERT_TRUE(bus_->wait_for_name(name, 120s)) << "the application's tray never appeared";
  ASSERT_TRUE(wait_for_log("[webview] probe: step login", 120s)) << "the first start did not open onboarding\n" << log_text();
  EXPECT_NE(tray_layout(name).find("Skip onboarding"), std::string::npos) << "no onboarding menu while onboarding runs";
  keep_screenshot(display_->display(), "onboarding-login.png");

  for (const char* step : {"permissions", "engine", "read"}) {
    ASSERT_TRUE(wait_for_log(std::string("[webview] probe: step ") + step, 60s)) << step << "\n" << log_text();
  }
  keep_screenshot(display_->display(), "onboarding-read.png");
  ASSERT_TRUE(wait_for_log("[webview] probe: step shortcut", 60s)) << log_text();
  keep_screenshot(display_->display(), "onboarding-shortcut.png");
  // The show shortcut (Alt+S by default), pressed until the application has taken it.
  const auto completed = [&] {
    const Json store = Json::parse(test::read_file(data_ / "store.bin"), nullptr, false);
    return store.is_object() && store.contains("onboarding") && store["onboarding"].value("isCompleted", false);
  };
  const auto deadline = Clock::now() + 60s;
  while (!completed() && Clock::now() < deadline) {
    (void)base::run_process(base::ProcessOptions{.program = "xdotool", .args = {"key", "alt+s"}}, 10s);
    for (int i = 0; i < 10 && !completed(); ++i) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(completed()) << test::read_file(data_ / "store.bin");
  EXPECT_TRUE(integration::engine_healthy(port_)) << "the engine is not serving after onboarding";

  // The tray's updater rebuilds the menu once it sees the record completed.
  std::string layout;
  const auto menu_deadline = Clock::now() + 30s;
  do {
    layout = tray_layout(name);
    if (!layout.empty() && layout.find("Skip onboarding") == std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  } while (Clock::now() < menu_deadline);
  EXPECT_EQ(layout.find("Skip onboarding"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'Chat'"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'Timeline'"), std::string::npos) << layout;
  keep_screenshot(display_->display(), "onboarding-done.png");
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// The onboarding page resumed at its reading step presses "Open in browser" once it shows, and
// reports each step and each change of its page's visibility.
constexpr std::string_view kReadStepProbe = R"js(
if (location.pathname.startsWith("/onboarding")) {
  const say = (m) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + m });
  let last = "", pressed = false, nextSaid = false;
  setInterval(() => {
    const step = document.querySelector("[data-step]")?.getAttribute("data-step");
    if (!step) return;
    if (step !== last) { last = step; say("step " + step); }
    const open = document.querySelector(".onb-read .onb-wide .onb-primary");
    if (step === "read" && open && !pressed) { pressed = true; open.click(); say("pressed open"); }
    const next = document.querySelector(".onb-read .onb-next");
    if (step === "read" && next && !next.disabled && !nextSaid) { nextSaid = true; say("next enabled"); }
  }, 100);
}
)js";

// Under a window manager, as a user's desktop: the onboarding window resumed at its reading
// step opens the welcome page in the user's browser and gets out of the way (the window manager
// holds it iconified) until the welcome page's link back brings it up again; pressing its top
// strip and moving the pointer moves the window.
TEST_F(AppSession, TheOnboardingWindowMinimisesWhileTheUserReadsAndDragsFromItsTopStrip) {
  GLIMMERBOX_REQUIRE_TOOL("openbox", "xprop", "xdotool");
  const auto x_output = integration::command_output;
  const auto eventually = integration::eventually;
  auto wm = integration::start_openbox(*display_);
  ASSERT_TRUE(wm) << wm.error().message;

  // The user's browser for web addresses: a desktop entry whose program writes down the address
  // and fetches the page, as a browser showing it does (the window gets out of the way only
  // once a browser really shows the page).
  GLIMMERBOX_REQUIRE_TOOL("curl");
  const fs::path opened = root_.path() / "opened.txt";
  integration::install_default_browser(root_.path(), "Fake Browser",
                                       "printf '%s\\n' \"$1\" >> '" + opened.string() + "'\ncurl -s -o /dev/null \"$1\"");

  // No web site configured and nothing to reach: the welcome page is our own, from the
  // companion server on loopback.
  Json settings = integration::light_engine_settings(port_).to_json();
  std::ofstream(data_ / "store.bin") << base::dump_json(
      Json{{"settings", settings}, {"onboarding", {{"isCompleted", false}, {"completedAt", nullptr}, {"currentStep", "read"}}}});
  app_ = start_app(std::string(kReadStepProbe));
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_log("[webview] probe: step read", 120s)) << log_text();
  const std::string window = integration::onboarding_window_id();
  ASSERT_FALSE(window.empty()) << "no onboarding window";
  const auto wm_state = [&] { return x_output({"xprop", "-id", window, "WM_STATE"}); };

  ASSERT_TRUE(wait_for_log("[webview] probe: pressed open", 30s)) << log_text();
  // The page on the companion server's port, with the key of this visit.
  const std::string welcome = "http://127.0.0.1:" + std::to_string(companion_port_) + "/welcome?visit=";
  std::string address;
  EXPECT_TRUE(eventually([&] {
    address = test::read_file(opened);
    return !address.empty() && address.back() == '\n';
  }, 30s)) << "the browser was given nothing";
  address.pop_back();
  ASSERT_TRUE(address.starts_with(welcome) && address.size() == welcome.size() + 32) << "the browser was given: " << address;
  const std::string key = address.substr(welcome.size());
  // What the browser shows: our page, with its link back into the application, which carries
  // the key.
  base::HttpClient client;
  auto page = client.send(base::HttpRequest{.url = address});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  const std::string back = "brindlewood://onboarding-read-complete?visit=" + key;
  EXPECT_NE(page->body.find("href=\"" + back + "\""), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<code>localhost:" + std::to_string(port_) + "</code>"), std::string::npos)
      << "the page does not name the engine's port";
  // Fifteen seconds of reading, not the two-minute wait, make "Next" usable.
  EXPECT_TRUE(wait_for_log("[webview] probe: next enabled", 60s)) << log_text();
  EXPECT_TRUE(eventually([&] { return wm_state().find("Iconic") != std::string::npos; }, 20s))
      << "the onboarding window was not minimised: " << wm_state();
  keep_screenshot(display_->display(), "onboarding-read-minimised.png");

  // A link back without the key (any page can link to the application) does not complete the
  // step; the welcome page's own, handed over by a second start as a browser does, does.
  const auto hand_over = [&](const std::string& link) {
    const pid_t second = ::fork();
    if (second == 0) ::_exit(run_desktop_app({"glimmerbox-app", link}, {}));
    return wait_until(second, Clock::now() + 60s).has_value();
  };
  ASSERT_TRUE(hand_over("brindlewood://onboarding-read-complete")) << "the second start did not hand over its link";
  ASSERT_TRUE(wait_for_log("onboarding link back without the key", 30s)) << log_text();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(log_text().find("[webview] probe: step shortcut"), std::string::npos) << "the link without the key moved the step on";
  ASSERT_TRUE(hand_over(back)) << "the second start did not hand over its link";
  ASSERT_TRUE(wait_for_log("[webview] probe: step shortcut", 60s)) << log_text();
  EXPECT_TRUE(eventually([&] { return wm_state().find("Normal") != std::string::npos; }, 20s))
      << "the link back did not bring the window up: " << wm_state();

  // A press on the page's top strip, then the pointer moved by (150, 100): the window follows.
  const auto position = [&] {
    std::istringstream shell(x_output({"xdotool", "getwindowgeometry", "--shell", window}));
    std::pair<int, int> at{0, 0};
    for (std::string line; std::getline(shell, line);) {
      if (line.starts_with("X=")) at.first = std::atoi(line.c_str() + 2);
      if (line.starts_with("Y=")) at.second = std::atoi(line.c_str() + 2);
    }
    return at;
  };
  const auto [x, y] = position();
  // Inside the page's 24-pixel strip at the top of the window.
  (void)x_output({"xdotool", "mousemove", "--window", window, "--sync", "200", "8", "mousedown", "1", "sleep", "0.5",
                  "mousemove_relative", "--sync", "50", "40", "sleep", "0.3", "mousemove_relative", "--sync", "100", "60",
                  "sleep", "0.5", "mouseup", "1"});
  EXPECT_TRUE(eventually([&] {
    const auto [nx, ny] = position();
    return nx - x > 100 && ny - y > 60;
  }, 10s)) << "the window did not follow the pointer from (" << x << ", " << y << "): now at (" << position().first
           << ", " << position().second << ")";
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

// The chat's empty state (the home window's chat section, else the chat window, which the
// probe opens) reports the texts of its activity suggestions once they are drawn, and whether
// they are the shell's own answer.
constexpr std::string_view kSuggestionsProbe = R"js(
const say = (m) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + m });
const timer = setInterval(async () => {
  const buttons = [...document.querySelectorAll(".suggestions .suggestion")];
  if (buttons.length === 0) return;
  clearInterval(timer);
  const drawn = buttons.map((b) => b.textContent);
  const answer = await window.glimmerbox.invoke("get_cached_suggestions", { locale: "en" });
  const same = JSON.stringify(drawn) === JSON.stringify(answer.suggestions.slice(0, 4));
  say("suggestions [" + drawn.join("|") + "] " + (same ? "as the shell answered" : "unlike the shell's " + JSON.stringify(answer)));
}, 200);
if (location.pathname.startsWith("/home")) {
  setTimeout(() => {
    if (!document.querySelector(".suggestions")) window.glimmerbox.invoke("show_window", { window: "Chat" });
  }, 5000);
}
)js";

// The chat's suggestions in the application window are the shell's real answer, each a button
// labelled with its text (the page once read records and drew blank buttons).
TEST_F(AppSession, TheChatsActivitySuggestionsAreDrawnWithTheShellsTexts) {
  Json settings = integration::light_engine_settings(port_).to_json();
  // A preset of the user's own as the default (the built-in one needs a sign-in); the built-in
  // one stays in the list, or the settings put it back as the default.
  settings["aiPresets"] = Json::array({Json{{"id", "pi-agent"}, {"provider", "pi"}, {"url", ""}, {"model", "MiniMax-M2.7"},
                                            {"maxContextChars", 1000000}, {"defaultPreset", false}, {"prompt", ""}},
                                       Json{{"id", "local"}, {"provider", "custom"}, {"url", "http://127.0.0.1:9/v1"},
                                            {"model", "fake-model-7"}, {"apiKey", "key-1"}, {"maxContextChars", 512000},
                                            {"defaultPreset", true}, {"prompt", ""}}});
  std::ofstream(data_ / "store.bin") << base::dump_json(Json{{"settings", settings}, {"onboarding", {{"isCompleted", true}}}});
  app_ = start_app(std::string(kSuggestionsProbe));
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(wait_for_log("[webview] probe: suggestions [", 180s)) << log_text();
  const std::string log = log_text();
  const std::size_t at = log.find("[webview] probe: suggestions [");
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("] as the shell answered"), std::string::npos) << line;
  EXPECT_EQ(line.find("[|"), std::string::npos) << "a blank suggestion: " << line;
  EXPECT_EQ(line.find("||"), std::string::npos) << "a blank suggestion: " << line;
  EXPECT_EQ(line.find("undefined"), std::string::npos) << line;
  keep_screenshot(display_->display(), "chat-suggestions.png");
  // With the chat open the engine's stop was seen to take 10 s; how long a stop takes is the
  // stop tests' concern, this one only needs the application to end.
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 30s));
  app_ = -1;
}

constexpr std::string_view kPanelProbe = R"js(
if (location.pathname.startsWith("/notification-panel")) {
  const say = (m) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + m });
  let shown = false;
  const timer = setInterval(() => {
    const card = document.querySelector(".notif-card");
    if (!shown && card) {
      shown = true;
      const actions = [...card.querySelectorAll(".notif-action")].map((b) => b.textContent).join("|");
      say("panel shows " + card.querySelector(".notif-title").textContent + " / " + card.querySelector(".notif-md").textContent +
          " / " + actions);
      setTimeout(() => card.querySelector('[data-action="open_timeline"]').click(), 1500);
    } else if (shown && !card) {
      clearInterval(timer);
      say("panel dismissed");
    }
  }, 50);
}
)js";

TEST_F(AppSession, ANotificationPostedToTheCompanionServerAppearsInThePanelWithItsActions) {
  write_store();
  app_ = start_app(std::string(kPanelProbe));
  ASSERT_GT(app_, 0);
  base::HttpClient client;
  base::HttpRequest post;
  post.method = "POST";
  post.url = "http://127.0.0.1:" + std::to_string(companion_port_) + "/notify";
  post.body = base::JsonBody{R"({"title":"build finished","body":"**3** tests failed","timeout":60000,)"
                             R"("actions":[{"label":"timeline","action":"open_timeline","primary":true},{"label":"later","action":"snooze"}]})"};
  // Posted again while the companion server is not up yet, but never after a post that may have
  // reached it: a second post is a second card, left in the panel after the first is dismissed.
  // The first post makes the panel's window before it answers, which takes seconds on a loaded
  // two-core machine: its answer is waited for, not cut short and sent again.
  post.connect_timeout = 2s;
  post.timeout = 60s;
  bool accepted = false;
  bool timed_out = false;
  for (const auto deadline = Clock::now() + 120s; !accepted && !timed_out && Clock::now() < deadline;) {
    auto answer = client.send(post);
    accepted = answer && answer->status == 200;
    timed_out = !answer && answer.error().code == base::ErrorCode::kTimeout;
    if (!accepted && !timed_out) std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(timed_out) << "the companion server took the notification but never answered\n" << log_text();
  ASSERT_TRUE(accepted) << "the companion server never took the notification";
  EXPECT_TRUE(wait_for_log("[webview] probe: panel shows build finished / 3 tests failed / timeline|later", 60s)) << log_text();
  keep_screenshot(display_->display(), "notification-panel.png");
  EXPECT_TRUE(wait_for_log("[webview] probe: panel dismissed", 30s)) << "pressing an action did not close the card\n" << log_text();
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

constexpr std::string_view kStorageTabsProbe = R"js(
const say = (m) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + m });
const reached = new Set();
const step = (name, detail) => { if (!reached.has(name)) { reached.add(name); say(name + (detail !== undefined ? " " + detail : "")); } };
const once = (name, act) => { if (!reached.has(name)) { reached.add(name); act(); } };
let last = "";
let keyAt = 0;
setInterval(() => {
  if (!location.pathname.startsWith("/home")) return;
  const q = (s) => document.querySelector(s);
  if (!q('[data-settings-body="storage"]')) {
    if (!q('[role="dialog"]')) q('[data-nav="settings"]')?.click();
    else q('[data-section="storage"]')?.click();
    return;
  }
  if (!reached.has("key shown")) {
    const sync = q('[data-tab-body="sync"]');
    if (!sync) return q('[data-tab="sync"]')?.click();
    const phase = sync.getAttribute("data-phase");
    if (phase === "password" || phase === "onboarding") step("phase " + phase);
    if (phase !== "active" || sync.getAttribute("data-sync-enabled") !== "true" || !q('[data-field="this-device"]')) return;
    step("sync active", q('[data-field="sync-state"]').textContent.trim());
    once("pipe sync on", () => q('[data-switch="pipe-sync"]').click());
    once("sync now", () => q('[data-action="sync-now"]').click());
    const state = q('[data-field="sync-state"]').textContent.trim();
    if (state !== last) say("sync state " + (last = state));
    if (!state.startsWith("Last synced")) return;
    step("synced", state);
    once("show", () => q('[data-action="show-key"]').click());
    const key = q('[data-field="encryption-key"]');
    // Only its form: the key itself never goes to a log.
    if (key) {
      step("key shown", /^[0-9a-f]{64}$/.test(key.textContent) ? "as 64 hex digits" : "in another form");
      keyAt = Date.now();
    }
    return;
  }
  // A moment on the sync tab for the screenshot.
  if (Date.now() - keyAt < 2000) return;
  const archive = q('[data-tab-body="archive"]');
  if (!archive) return q('[data-tab="archive"]')?.click();
  once("archive on", () => q('[data-switch="cloud-archive"]').click());
  const status = q('[data-row="status"] [data-status]');
  // The card shows the engine's answer from before the switch until the status is asked again.
  const kind = status?.getAttribute("data-status");
  if (archive.getAttribute("data-archive-enabled") === "true" && kind && kind !== "paused") step("archive status", kind);
}, 300);
)js";

TEST_F(AppSession, SyncIsSetUpFromTheStorageTabWhichThenShowsItsStateAndTheArchives) {
  GLIMMERBOX_REQUIRE_TOOL("/usr/bin/python3");
  unlock_keyring();
  if (HasFatalFailure()) return;
  test::FakeSyncService service;
  ::setenv("GLIMMERBOX_SYNC_API_URL", service.url().c_str(), 1);
  write_store([](SettingsStore& s) {
    s.user.token = "token-of-ada";
    s.user.id = "user-ada";
  });
  {
    // The account service on a closed port: the page keeps the stored user when it cannot ask.
    Json store = Json::parse(test::read_file(data_ / "store.bin"));
    store["settings"]["accountServiceUrl"] = "http://127.0.0.1:9";
    std::ofstream(data_ / "store.bin") << store.dump();
  }
  app_ = start_app(std::string(kStorageTabsProbe));
  ASSERT_GT(app_, 0);
  const bool active = wait_for_log("[webview] probe: sync active", 240s);
  ::unsetenv("GLIMMERBOX_SYNC_API_URL");
  ASSERT_TRUE(active) << log_text();
  EXPECT_EQ(log_text().find("probe: phase password"), std::string::npos) << "a new account was asked for a password";
  EXPECT_TRUE(wait_for_log("[webview] probe: synced Last synced just now", 120s)) << log_text();
  EXPECT_TRUE(wait_for_log("[webview] probe: key shown as 64 hex digits", 30s)) << log_text();
  keep_screenshot(display_->display(), "storage-sync-tab.png");
  EXPECT_TRUE(wait_for_log("[webview] probe: archive status upToDate", 60s)) << log_text();
  keep_screenshot(display_->display(), "storage-archive-tab.png");

  EXPECT_EQ(integration::engine_get_json(port_, "/sync/status")["enabled"], true);
  EXPECT_EQ(integration::engine_get_json(port_, "/archive/status")["enabled"], true);
  // The section is written (and saved) right after the settings record the page follows.
  Json stored;
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    stored = Json::parse(test::read_file(data_ / "store.bin"), nullptr, false);
    if (stored.is_object() && stored.contains("cloud_archive")) break;
  }
  EXPECT_EQ(stored["cloud_archive"], Json::parse(R"({"enabled":true,"retention_days":7})"));
  EXPECT_EQ(stored["settings"]["cloudArchiveEnabled"], true);
  // The tab's pipe-sync switch, where the engine's download loop reads it.
  EXPECT_EQ(stored["settings"]["pipeSyncEnabled"], true);
  EXPECT_TRUE(engine::sync::pipe_sync_enabled(data_));
  // The password the tab made is in the keyring, and neither in the file nor in the log.
  auto found = base::run_process(base::ProcessOptions{.program = "secret-tool",
                                                      .args = {"lookup", "service", "glimmerbox-cloud-sync", "account", "sync-password"},
                                                      .stdout_mode = base::OutputMode::kPipe},
                                 20s);
  ASSERT_TRUE(found && found->status.success()) << "no sync password in the keyring";
  ASSERT_EQ(found->out.size(), 64u) << "the kept password is not the tab's generated one";
  EXPECT_EQ(test::read_file(data_ / "store.bin").find(found->out), std::string::npos);
  EXPECT_EQ(log_text().find(found->out), std::string::npos) << "the password reached the log";
  ::kill(app_, SIGTERM);
  EXPECT_TRUE(wait_until(app_, Clock::now() + 10s));
  app_ = -1;
}

}  // namespace
}  // namespace glimmerbox::app
