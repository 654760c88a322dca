// The application's own set-up in a real WebKitGTK window under Xvfb, on a seeded day, with an
// engine whose start is held back: the home window's page loads while the engine has not
// started (the window's navigation does not wait for it), the timeline asks the engine's port
// while nothing serves there yet, and once the engine serves the timeline shows the day's
// newest frame, never the connection error. The day's older frames are in a video chunk, yet
// the web view's media framework (started by the decoder question, which holds the page for a
// second on a first start) is asked only after the newest frame's picture is on screen.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engine_probe.h"
#include "headless_app_options.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "probed_pages.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The home window opens on the chat; like a window opened on the timeline section, the probe
// names the section before the page's own scripts run, then reports what the timeline shows.
constexpr const char* kProbe = R"(
if (location.pathname === "/home" && new URLSearchParams(location.search).get("section") !== "timeline") {
  const url = new URL(location.href);
  url.searchParams.set("section", "timeline");
  history.replaceState(history.state, "", url);
}
let errorSeen = false;
let pictureLoaded = false;
let decoderAsked = false;
let decoderAskedFirst = false;
document.addEventListener("load", (e) => {
  if (e.target instanceof HTMLImageElement && e.target.classList.contains("frame-media")) pictureLoaded = true;
}, true);
const canPlayType = HTMLMediaElement.prototype.canPlayType;
HTMLMediaElement.prototype.canPlayType = function (type) {
  decoderAsked = true;
  if (!pictureLoaded) decoderAskedFirst = true;
  return canPlayType.call(this, type);
};
setInterval(() => {
  const text = document.body ? document.body.innerText : "";
  if (text.includes("Connection Error") || text.includes("Connection error occurred")) errorSeen = true;
  const viewer = document.querySelector(".frame-viewer");
  const img = document.querySelector("img.frame-media");
  window.glimmerbox.emit("first-frame-probe", {
    frameId: viewer ? viewer.getAttribute("data-frame-id") : "",
    drawn: !!(img && img.complete && img.naturalWidth > 0),
    errorSeen,
    decoderAsked,
    decoderAskedFirst,
  });
}, 100);
)";

// What the test and its held engine start share.
struct Held {
  std::uint16_t port = 0;
  std::filesystem::path data;
  std::atomic<bool> page_loaded{false};
  std::atomic<bool> serving{false};
  std::atomic<int> refused{0};  // connections taken and dropped while the engine was held
  std::atomic<bool> loaded_while_held{false};
};

// The engine harness as the application's engine.
class HarnessEngine final : public RunningEngine {
 public:
  HarnessEngine(base::Child child, std::uint16_t port) : child_(std::move(child)), port_(port) {}
  ~HarnessEngine() override { end(); }
  std::uint16_t port() const override { return port_; }
  base::Task<void> stop() override {
    auto ending = base::spawn_blocking([this] { end(); });
    co_await std::move(ending);
  }

 private:
  void end() {
    if (ended_.exchange(true)) return;
    ::kill(-child_.pid(), SIGTERM);
    (void)child_.wait(base::deadline_after(30s));
  }
  base::Child child_;
  std::uint16_t port_;
  std::atomic<bool> ended_{false};
};

// Until released, the engine's port takes each connection and drops it, as a port nothing
// serves yet does for the page; released once the page has loaded and asked at least once.
void hold_port(Held& held) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(held.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool listening = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0;
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < limit && !(held.page_loaded.load() && held.refused.load() > 0)) {
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    if (!listening || ::poll(&waiting, 1, 50) <= 0) {
      if (!listening) std::this_thread::sleep_for(50ms);
      continue;
    }
    const int taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (taken >= 0) {
      ::close(taken);
      held.refused.fetch_add(1);
    }
  }
  ::close(fd);
}

base::Task<std::expected<std::unique_ptr<RunningEngine>, std::string>> held_start(std::shared_ptr<Held> held) {
  auto started = base::spawn_blocking([held]() -> std::expected<std::unique_ptr<RunningEngine>, std::string> {
    hold_port(*held);
    base::ProcessOptions harness;
    harness.program = GLIMMERBOX_ENGINE_HARNESS;
    harness.args = {"--data-dir", held->data.string(), "--port", std::to_string(held->port), "--disable-vision",
                    "--disable-audio"};
    harness.new_process_group = true;
    harness.stdout_mode = base::OutputMode::kDiscard;
    harness.stderr_mode = base::OutputMode::kDiscard;
    auto child = base::spawn_process(harness);
    if (!child) return std::unexpected(child.error().message);
    auto engine = std::make_unique<HarnessEngine>(std::move(*child), held->port);
    for (int i = 0; i < 240; ++i) {
      if (integration::engine_healthy(held->port)) {
        held->serving = true;
        return engine;
      }
      std::this_thread::sleep_for(250ms);
    }
    return std::unexpected(std::string("the engine harness never answered"));
  });
  co_return co_await std::move(started);
}

TEST(FirstFrame, HomeWindowLoadsBeforeTheEngineServesAndShowsTheNewestFrameOnceItDoes) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb", "ffmpeg", "convert");
  test::TempDir root("gb-first-frame");
  const std::filesystem::path data = root.path() / "data";
  auto seeded = integration::seed_day(data, 40, 20);
  ASSERT_TRUE(seeded) << seeded.error().message;
  const std::string newest = std::to_string((*seeded)["last_frame_id"].get<std::int64_t>());

  auto held = std::make_shared<Held>();
  held->port = integration::free_port();
  held->data = data;
  test::ScopedEnv data_dir("GLIMMERBOX_DATA_DIR", data.string());
  std::ofstream(data / "store.bin") << base::dump_json(
      Json{{"settings", integration::light_engine_settings(held->port).to_json()}, {"onboarding", {{"isCompleted", true}}}});

  auto probed = integration::start_probed_shell(1280, 800, kProbe, data);
  ASSERT_TRUE(probed) << probed.error().message;
  Shell& gtk = *probed->shell;
  base::Runtime runtime;
  CommandDispatcher dispatcher(gtk, runtime);

  const ListenerId loads = gtk.on_window_event([held](const WindowEvent& event) {
    if (event.kind != WindowEventKind::kLoadFinished || event.label != "home" || held->page_loaded.load()) return;
    held->loaded_while_held = !held->serving.load();
    held->page_loaded = true;
  });
  Json last;
  gtk.listen("first-frame-probe", [&](const std::string& payload) {
    last = Json::parse(payload);
    // Once the frame is drawn and the decoder question, put off until then, has been asked.
    if (last["frameId"] == newest && last["drawn"] == true && last["decoderAsked"] == true) gtk.quit();
  });
  // Generous: a loaded machine renders these pages in software at a fraction of the usual speed.
  gtk.dispatch_after(240s, [&] { gtk.quit(); });

  DesktopApp app(gtk, runtime, dispatcher, fakes::headless_app_options([held](EngineStartRequest) {
                   return held_start(held);
                 }));
  ASSERT_TRUE(app.setup());
  dispatcher.install();
  gtk.run();
  gtk.remove_window_listener(loads);

  EXPECT_TRUE(held->page_loaded.load()) << "the home window's page never loaded";
  EXPECT_TRUE(held->loaded_while_held.load()) << "the home window's page loaded only once the engine served";
  EXPECT_GT(held->refused.load(), 0) << "the page never asked the engine before it served";
  EXPECT_TRUE(held->serving.load()) << "the held engine never started";
  EXPECT_EQ(last.value("frameId", ""), newest) << "the timeline never showed the newest frame; last report: " << last.dump();
  EXPECT_EQ(last.value("drawn", false), true) << last.dump();
  EXPECT_EQ(last.value("errorSeen", true), false) << "the timeline showed a connection error while the engine started";
  EXPECT_EQ(last.value("decoderAskedFirst", true), false)
      << "the page asked for the video decoder (starting the media framework) before the first picture was drawn";
  EXPECT_EQ(last.value("decoderAsked", false), true)
      << "the decoder question, put off until the first picture, was never asked: the scrub's cuts ahead are never looked for";
  gtk.close();
  app.shutdown();
}

}  // namespace
}  // namespace glimmerbox::app
