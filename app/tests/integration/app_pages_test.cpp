// The application's own pages (the interface export packed into the executable) in the real
// WebKitGTK window under Xvfb, against the engine harness on a seeded day: the home page comes
// from app://, its settings read and migration land in store.bin, a language set in the store
// reaches the page, and an event from the shell moves the timeline to an older frame, which the
// viewer shows by seeking the H.265 chunk it lies in. A small probe script, served beside the
// pages, reports what the page shows.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <span>
#include <string>
#include <thread>

#include "glimmerbox/app/app_commands.h"
#include "engine_probe.h"
#include "probed_pages.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/embedded_assets.h"
#include "glimmerbox/app/gtk_shell.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"


namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The probe added to the packed pages: it reports what the page shows.
std::string smoke_probe(std::uint16_t port) {
  return "window.__GLIMMERBOX_ENGINE_PORT__ = " + std::to_string(port) + R"(;
// The page's last warnings, for a failure message.
const logs = [];
for (const level of ["warn", "error"]) {
  const original = console[level];
  console[level] = (...args) => {
    logs.push(args.map(String).join(" ").slice(0, 300));
    if (logs.length > 5) logs.shift();
    original.apply(console, args);
  };
}
// The test's stand-in for a key press: the timeline listens for keys on the window.
// How many presses the timeline took: it prevents the default of the keys it uses.
// Listened for once the viewer is up: a listener attached while the page still boots was now
// and then never called.
let arrows = 0, arrowsTaken = 0, listening = false;
// The loads asked of media elements, with the element's state when asked, newest last: sent as
// each is asked, so that the test still learns of the last one should the page stop on it.
const media = [];
const noteMedia = (el, call) => {
  media.push(`${call} at ${Math.round(performance.now())} ms (readyState ${el.readyState}, networkState ${el.networkState})`);
  if (media.length > 6) media.shift();
  window.glimmerbox.emit("smoke-media", media);
};
const src = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "src");
Object.defineProperty(HTMLMediaElement.prototype, "src", { ...src, set(value) {
  noteMedia(this, "src set");
  src.set.call(this, value);
} });
const loadMedia = HTMLMediaElement.prototype.load;
HTMLMediaElement.prototype.load = function () {
  noteMedia(this, "load");
  return loadMedia.call(this);
};
setInterval(() => {
  const viewer = document.querySelector(".frame-viewer");
  if (viewer && !listening) {
    listening = true;
    window.glimmerbox.listen("smoke-arrow", () => {
      arrows++;
      const ev = new KeyboardEvent("keydown", { key: "ArrowLeft", cancelable: true });
      if (!window.dispatchEvent(ev)) arrowsTaken++;
    });
  }
  const video = document.querySelector("video.frame-media");
  window.glimmerbox.emit("smoke", {
    lang: document.documentElement.lang,
    frameId: viewer ? viewer.getAttribute("data-frame-id") : "",
    mode: viewer ? viewer.getAttribute("data-mode") : "",
    videoTime: video ? video.currentTime : -1,
    videoWidth: video ? video.videoWidth : 0,
    // For a failure message: what the element holds and how it failed.
    videoSrc: video ? video.currentSrc : "",
    videoError: video && video.error ? video.error.code + " " + video.error.message : "",
    arrows, arrowsTaken,
    bars: document.querySelectorAll("[data-index]").length,  // the frames the timeline bar draws
    logs,
  });
}, 200);
)";
}

using integration::engine_healthy;
using integration::free_port;

TEST(AppPages, TimelineFromAppSchemeWithSettingsInStoreAndFrameNavigation) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb", "ffmpeg", "convert");
  test::TempDir root("gb-pages");
  const std::filesystem::path data = root.path() / "data";

  // A short day: the older half of its frames lie in one H.265 chunk, the newer half are JPEGs.
  // The viewer shows a chunk's frame by seeking the video, or else through the engine's
  // /frames/:id picture; either way the page reports the frame it shows.
  auto seeded = integration::seed_day(data, 40, 20);
  ASSERT_TRUE(seeded) << seeded.error().message;
  const Json day = *seeded;
  const std::int64_t last_frame = day["last_frame_id"].get<std::int64_t>();
  ASSERT_EQ(day["video_frames"].get<std::int64_t>(), 20);
  // Frames were written oldest first, so the video holds ids last-39 .. last-20.
  const std::int64_t older_frame = last_frame - 30;

  const std::uint16_t port = free_port();
  base::ProcessOptions harness;
  harness.program = GLIMMERBOX_ENGINE_HARNESS;
  harness.args = {"--data-dir", data.string(), "--port", std::to_string(port), "--disable-vision", "--disable-audio"};
  harness.new_process_group = true;
  harness.stdout_mode = base::OutputMode::kDiscard;
  harness.stderr_mode = base::OutputMode::kDiscard;
  auto engine = base::spawn_process(harness);
  ASSERT_TRUE(engine) << engine.error().message;
  struct StopEngine {
    base::Child& process;
    ~StopEngine() {
      ::kill(-process.pid(), SIGTERM);
      (void)process.wait(base::deadline_after(30s));
    }
  } stop_engine{*engine};
  bool healthy = false;
  for (int i = 0; i < 120 && !healthy; ++i) {
    healthy = engine_healthy(port);
    if (!healthy) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(healthy) << "the engine harness never answered on port " << port;

  // The stored settings name a language and nothing else: the page fills in the rest.
  test::ScopedEnv data_dir("GLIMMERBOX_DATA_DIR", data.string());
  std::ofstream(data / "store.bin") << R"({"settings":{"language":"zh"}})";

  auto probed = integration::start_probed_shell(1280, 800, smoke_probe(port), data);
  ASSERT_TRUE(probed) << probed.error().message;
  const auto& display = probed->display;
  Shell& gtk = *probed->shell;
  base::Runtime runtime;
  CommandDispatcher dispatcher(gtk, runtime);
  add_store_commands(dispatcher, gtk);
  add_system_commands(dispatcher);
  dispatcher.install();

  // What the page reported when each step was reached, and when (seconds after the window
  // was asked for), for a failure message.
  Json on_last_frame, after_navigation, after_arrow, last_state, media_calls;
  const auto opened = std::chrono::steady_clock::now();
  auto last_report_at = opened;
  const auto seconds_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t).count();
  };
  std::vector<std::string> reached;
  const auto reach = [&](const char* step) {
    reached.push_back(std::string(step) + " at " + std::to_string(seconds_since(opened)) + " s");
  };
  // The page reports five times a second while its scripts run: a page silent for this long
  // after its first report has a web process that no longer runs them (a loaded machine holds
  // it up for seconds, not for a minute), and waiting on does not bring it back.
  constexpr auto kSilence = 60s;
  const auto silent = [&] { return !last_state.is_null() && std::chrono::steady_clock::now() - last_report_at >= kSilence; };
  const auto steps = [&] {
    std::string text;
    for (const std::string& step : reached) text += step + "; ";
    if (silent()) {
      text += "the page stopped reporting at " + std::to_string(seconds_since(opened) - seconds_since(last_report_at)) +
              " s (its web process hung); ";
    }
    if (!media_calls.is_null()) text += "its last media calls: " + media_calls.dump() + "; ";
    return text;
  };
  std::function<void()> navigate, arrow;
  gtk.listen("smoke-media", [&](const std::string& payload) { media_calls = Json::parse(payload); });
  gtk.listen("smoke", [&](const std::string& payload) {
    const Json state = Json::parse(payload);
    last_state = state;
    last_report_at = std::chrono::steady_clock::now();
    if (on_last_frame.is_null()) {
      if (state["frameId"] == std::to_string(last_frame) && state["lang"] == "zh") {
        on_last_frame = state;
        reach("last frame shown");
        // For a person to look at: the window as the timeline first shows the day.
        if (const char* artifacts = std::getenv("GLIMMERBOX_E2E_ARTIFACTS")) {
          (void)test::run_command({"import", "-window", "root", std::string(artifacts) + "/app-timeline.png"},
                                  {{"DISPLAY", display->display()}}, 30s);
        }
        // Asked again every few seconds until the timeline moves: on a loaded machine the page
        // may still be wiring its listeners when the first request arrives.
        navigate = [&] {
          if (!after_navigation.is_null()) return;
          gtk.emit("navigate-to-frame", base::dump_json(Json(std::to_string(older_frame))));
          gtk.dispatch_after(3s, navigate);
        };
        navigate();
      }
      return;
    }
    if (after_navigation.is_null()) {
      if (state["frameId"] != std::to_string(older_frame)) return;
      after_navigation = state;
      reach("navigated");
      // A jump shows its frame through the engine's picture; stepping on with the arrow key
      // shows the next older frame, also in the chunk, by seeking the video.
      arrow = [&] {
        if (!after_arrow.is_null() || last_state["frameId"] != std::to_string(older_frame)) return;
        gtk.emit("smoke-arrow", "null");
        reach("arrow pressed");
        gtk.dispatch_after(5s, arrow);
      };
      arrow();
      return;
    }
    if (after_arrow.is_null() && state["frameId"] != std::to_string(older_frame) && state["mode"] == "video") {
      after_arrow = state;
      // The screenshot waits a moment for the switch to the video to be painted.
      gtk.dispatch_after(1s, [&] {
        if (const char* artifacts = std::getenv("GLIMMERBOX_E2E_ARTIFACTS")) {
          (void)test::run_command({"import", "-window", "root", std::string(artifacts) + "/app-timeline-video.png"},
                                  {{"DISPLAY", display->display()}}, 30s);
        }
        gtk.quit();
      });
    }
  });
  // Generous: a loaded machine renders these pages in software at a fraction of the usual speed.
  gtk.dispatch_after(240s, [&] { gtk.quit(); });
  std::function<void()> watch = [&] {
    if (silent()) return gtk.quit();
    gtk.dispatch_after(5s, watch);
  };
  gtk.dispatch_after(5s, watch);
  ASSERT_TRUE(gtk.create_window({.label = "main", .url = "app://localhost/home?section=timeline", .width = 1200, .height = 760}));
  gtk.run();

  ASSERT_FALSE(on_last_frame.is_null()) << "the home page never showed the day's last frame in Chinese; " << steps()
                                        << "last report: " << last_state.dump();
  ASSERT_FALSE(after_navigation.is_null()) << "the timeline never moved to frame " << older_frame
                                           << "; " << steps() << "last report: " << last_state.dump();
  ASSERT_FALSE(after_arrow.is_null()) << "no older frame was shown from the video chunk; " << steps()
                                      << "last report: " << last_state.dump();
  // The chunk holds frames last-39 .. last-20 at offsets 0 .. 19, one a second.
  const std::int64_t shown = std::stoll(after_arrow["frameId"].get<std::string>());
  ASSERT_GE(shown, last_frame - 39) << after_arrow.dump();
  ASSERT_LE(shown, last_frame - 20) << after_arrow.dump();
  EXPECT_NEAR(after_arrow["videoTime"].get<double>(), static_cast<double>(shown - (last_frame - 39)), 0.01)
      << after_arrow.dump();
  EXPECT_EQ(after_arrow["videoWidth"], 960) << after_arrow.dump();

  // The page's first read migrated the record and saved it through the store commands.
  const Json stored = Json::parse(test::read_file(data / "store.bin"));
  EXPECT_EQ(stored["settings"]["language"], "zh");
  EXPECT_EQ(stored["settings"]["platform"], "linux");
  EXPECT_EQ(stored["settings"]["_hardwareCapabilityMigrationDone"], true);
}

}  // namespace
}  // namespace glimmerbox::app
