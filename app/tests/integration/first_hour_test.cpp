// A new user's first hour on a desktop that draws no tray (Xvfb under openbox, no
// StatusNotifier host on the session bus), the application started as a user starts it
// (run_desktop_app in a process of its own, a probe script in its pages reporting what the
// windows show through the daily log):
// - the coding agent the registry lacks is one plain sentence in the chat, with the registry's
//   words behind "details", and Settings -> AI names the package, whose "check again" installs
//   the one the user names; Settings -> Storage measures the data folder of a fresh install;
//   the pipes section's "open folder" says there is no file manager, and its store that its
//   registry cannot be reached;
// - after onboarding every main window (timeline, chat, search) leads to the home window and
//   its settings, and so do a second start and the desktop entry's actions; the search window
//   takes the height its suggestions need;
// - onboarding's reading step with a browser that fails keeps its window, says so with the
//   address, and gets out of the way once a browser really shows the page.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_run.h"
#include "engine_probe.h"
#include "fake_agent.h"
#include "glimmerbox/app/desktop_main.h"
#include "glimmerbox/app/embedded_assets.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/percent_decode.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/core/agents/agent_paths.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "probed_pages.h"
#include "support/user_session.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The probes' common part: `probeLog` writes a line to the application's daily log.
constexpr std::string_view kSay = R"js(
const probeLog = (m) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + m });
const typeInto = (el, value) => {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
// A moment for the test's picture of the screen before the probe moves on.
const pause = (ms = 1500) => new Promise((r) => setTimeout(r, ms));
const until = (find, limitMs = 60000) => new Promise((resolve, reject) => {
  const started = Date.now();
  const timer = setInterval(() => {
    const found = find();
    if (found) { clearInterval(timer); resolve(found); }
    else if (Date.now() - started > limitMs) { clearInterval(timer); reject(new Error("not found in time")); }
  }, 100);
});
)js";

// A user's desktop session under openbox, with no tray host: display, bus and folders of its
// own, exported to this process's environment, which the application's process inherits.
class FirstHour : public integration::UserSessionTest {
 protected:
  FirstHour() : UserSessionTest("gb-first-hour") {}

  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "openbox", "xdotool", "xprop");
    ::setenv("BUN_INSTALL_CACHE_DIR", (root_.path() / "bun-cache").c_str(), 1);
    start_user_session({.width = 1440, .height = 900}, true);
    if (HasFatalFailure()) return;
    use_registry(std::make_unique<integration::LoopbackRegistry>());
    // The pipe store's registry: nothing listens there.
    ::setenv("GLIMMERBOX_API_BASE_URL", "http://127.0.0.1:9", 1);
  }

  void TearDown() override { stop_app(); }

  void use_registry(std::unique_ptr<integration::LoopbackRegistry> registry) {
    registry_ = std::move(registry);
    ::setenv(registry_->env().first.c_str(), registry_->env().second->c_str(), 1);
  }

  // The settings of a light engine on its own port, as JSON to change before writing.
  Json light_settings() const { return integration::light_engine_settings(port_).to_json(); }
  void write_store(const Json& store) const { std::ofstream(data_ / "store.bin") << base::dump_json(store); }

  pid_t start_app(std::string_view probe) const {
    return integration::start_app_with_probe(std::string(kSay) + std::string(probe));
  }

  // A second start of the application with `args`, as a launcher runs it; true once it handed
  // them over and ended.
  bool second_start(std::vector<std::string> args) {
    args.insert(args.begin(), "glimmerbox-app");
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(run_desktop_app(args, {}));
    int status = 0;
    const bool ended = ended_by(pid, Clock::now() + 60s);
    if (ended) (void)::waitpid(pid, &status, WNOHANG);
    return ended;
  }

  std::string log_text() const { return integration::daily_log_text(data_); }
  // The first logged probe line that begins with `start` (itself included), once there is one.
  std::optional<std::string> probe_line(std::string_view start, std::chrono::seconds limit) const {
    auto rest = integration::probe_line(data_, start, limit);
    return rest ? std::optional<std::string>(std::string(start) + *rest) : std::nullopt;
  }
  std::size_t count_lines(std::string_view text) const {
    const std::string log = log_text();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return integration::eventually(done, limit);
  }
  static std::string x_output(std::vector<std::string> command) { return integration::command_output(std::move(command)); }
  void keep_screenshot(const std::string& name) const { integration::keep_screenshot(display_->display(), name); }
  std::optional<Json> health() const {
    base::HttpClient client;
    auto answer = client.send(base::HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port_) + "/health"});
    if (!answer) return std::nullopt;
    Json body = Json::parse(answer->body, nullptr, false);
    return body.is_discarded() ? std::nullopt : std::optional<Json>(std::move(body));
  }

  std::unique_ptr<integration::LoopbackRegistry> registry_;
};

// The home window's probe: the chat first (a question the agent cannot take), then the AI
// settings (the package, its detail, "check again" with the version emptied), then storage.
constexpr std::string_view kAgentProbe = R"js(
if (location.pathname === "/home") {
  const section = new URLSearchParams(location.search).get("section");
  (async () => {
    if (!section) {
      const input = await until(() => { const i = document.querySelector(".composer textarea"); return i && !i.disabled ? i : null; });
      typeInto(input, "what did I read this morning?");
      const send = await until(() => { const b = document.querySelector("[data-send]"); return b && !b.disabled ? b : null; });
      send.click();
      // The notice follows the install to its outcome: what it says once the install ended.
      const notice = await until(() => {
        const n = document.querySelector(".chat-agent-notice");
        const said = n?.querySelector(".agent-reason")?.textContent ?? "";
        return said && !/ is (not|being) installed\.$/.test(said) ? n : null;
      }, 120000);
      const toasts = [...document.querySelectorAll(".toast")].map((t) => t.textContent).join("|");
      probeLog("chat notice " + JSON.stringify({ reason: notice.querySelector(".agent-reason").textContent,
        details: !!notice.querySelector('[data-action="agent-details"]'), kept: input.value, toasts }));
      await pause();
      location.replace("/home?section=ai");
    } else if (section === "ai") {
      const card = await until(() => document.querySelector('[data-card="coding-agent"] [data-agent-state="failed"]'), 60000);
      card.querySelector('[data-action="agent-details"]').click();
      const detail = await until(() => card.querySelector("[data-agent-detail]"));
      probeLog("settings notice " + JSON.stringify({ reason: card.querySelector(".agent-reason").textContent, detail: detail.textContent }));
      await pause();
      const version = document.querySelector('[data-field="agentPackageVersion"]');
      typeInto(version, "");
      await new Promise((r) => setTimeout(r, 200));
      document.querySelector('[data-action="agent-check-again"]').click();
      const ok = await until(() => document.querySelector('[data-card="coding-agent"] [data-agent-state="installed"]'), 120000);
      const check = await window.glimmerbox.invoke("pi_check");
      probeLog("installed " + JSON.stringify({ shown: ok.textContent, check }));
      await pause();
      location.replace("/home?section=storage");
    } else if (section === "storage") {
      const shown = await until(() => {
        const failed = [...document.querySelectorAll(".settings-content *")].find((e) => /Failed to load disk usage/.test(e.textContent ?? "") && e.children.length === 0);
        if (failed) return "failed " + failed.textContent;
        const tile = [...document.querySelectorAll(".settings-content *")].find((e) => e.children.length === 0 && e.textContent === "Data");
        const value = tile?.parentElement?.textContent;
        return value && /\d/.test(value) ? "measured " + value : null;
      }, 60000);
      probeLog("storage " + shown);
      await pause();
      location.replace("/home?section=pipes");
    } else if (section === "pipes") {
      const open = await until(() => document.querySelector('[data-action="open-folder"]'));
      open.click();
      const toast = await until(() => document.querySelector(".toast"));
      probeLog("open folder " + JSON.stringify(toast.textContent));
      await pause();
      (await until(() => document.querySelector('[data-tab="discover"]'))).click();
      const store = await until(() => document.querySelector("[data-store-unreachable]") ??
        document.querySelector(".pipes-empty, .store-grid .card:not(.skeleton)"), 60000);
      probeLog("store " + JSON.stringify({ unreachable: store.hasAttribute("data-store-unreachable"), text: store.textContent }));
    }
  })().catch((e) => probeLog("failed: " + e.message));
}
)js";

// The coding agent the package registry lacks, as a new user meets it: the chat keeps the
// question and says so in one sentence (the registry's words behind "details", no toast of raw
// output); Settings -> AI names the package, and "check again" with the version the registry
// has installs it; the engine's /health carries the same sentence. Settings -> Storage then
// measures the data folder of this fresh install (it refused the folder the page sends).
TEST_F(FirstHour, TheMissingAgentIsOneSentenceItsSettingsInstallAnotherAndStorageMeasuresAFreshInstall) {
  auto tarball = core::agents::testing::packed_fake_agent();
  ASSERT_TRUE(tarball) << "npm pack of the fake agent failed";
  const std::string name = "@vettrinkolb/pi-coding-agent";  // the fake's package.json
  use_registry(std::make_unique<integration::LoopbackRegistry>(
      integration::LoopbackRegistry::Package{.name = name, .version = "0.57.1", .tarball = *tarball}));
  Json settings = light_settings();
  settings["agentPackageName"] = name;
  settings["agentPackageVersion"] = "9.9.9";  // a version the registry does not have
  // A preset of one's own (the built-in one stays in the list, or the settings put it back as
  // the default).
  settings["aiPresets"] = Json::array({Json{{"id", "pi-agent"}, {"provider", "pi"}, {"url", ""}, {"model", "MiniMax-M2.7"},
                                            {"maxContextChars", 1000000}, {"defaultPreset", false}, {"prompt", ""}},
                                       Json{{"id", "local"}, {"provider", "custom"}, {"url", "http://127.0.0.1:9/v1"},
                                            {"model", "m-1"}, {"maxContextChars", 512000}, {"defaultPreset", true}, {"prompt", ""}}});
  settings.erase("dataDir");  // a fresh install's: the default folder
  write_store(Json{{"settings", settings}, {"onboarding", {{"isCompleted", true}}}});
  app_ = start_app(kAgentProbe);
  ASSERT_GT(app_, 0);

  const std::string sentence = "The coding agent " + name + "@9.9.9 could not be installed: the package registry does not have it.";
  const auto chat = probe_line("chat notice ", 180s);
  ASSERT_TRUE(chat) << log_text();
  const Json said = Json::parse(chat->substr(std::string("chat notice ").size()));
  EXPECT_EQ(said["reason"], sentence);
  EXPECT_EQ(said["details"], true);
  EXPECT_EQ(said["kept"], "what did I read this morning?") << "the question vanished";
  EXPECT_EQ(said["toasts"], "") << "a toast";
  keep_screenshot("first-hour-chat-agent.png");
  // Every reader of the engine says the same sentence once the engine's own install attempt has
  // ended too (it takes the agent folder's lock after the shell's); the registry's answer is only
  // the detail.
  std::optional<Json> engine;
  ASSERT_TRUE(eventually([&] {
    engine = health();
    const std::string state = engine ? (*engine)["coding_agent"].value("state", "") : "";
    return state != "" && state != "installing" && state != "not_installed";
  }, 60s)) << (engine ? engine->dump() : "no /health answer");
  EXPECT_EQ((*engine)["coding_agent"]["reason"], sentence);

  const auto notice = probe_line("settings notice ", 60s);
  ASSERT_TRUE(notice) << log_text();
  const Json shown = Json::parse(notice->substr(std::string("settings notice ").size()));
  EXPECT_EQ(shown["reason"], sentence);
  EXPECT_NE(shown["detail"].get<std::string>().find("9.9.9"), std::string::npos) << shown["detail"];
  keep_screenshot("first-hour-agent-settings.png");

  const auto installed = probe_line("installed ", 180s);
  ASSERT_TRUE(installed) << log_text();
  const Json done = Json::parse(installed->substr(std::string("installed ").size()));
  EXPECT_EQ(done["check"]["available"], true) << done;
  EXPECT_EQ(done["check"]["package"], name + "@0.57.1");
  EXPECT_NE(done["shown"].get<std::string>().find(name + "@0.57.1 is installed"), std::string::npos) << done["shown"];
  EXPECT_TRUE(fs::exists(data_ / "pi-agent" / "node_modules" / "@vettrinkolb" / "pi-coding-agent" / "dist" / "cli.js"));
  const Json store = Json::parse(test::read_file(data_ / "store.bin"), nullptr, false);
  EXPECT_FALSE(store["settings"].contains("agentPackageVersion")) << "the emptied field went back to the build's default";
  keep_screenshot("first-hour-agent-installed.png");

  const auto storage = probe_line("storage ", 90s);
  ASSERT_TRUE(storage) << log_text();
  EXPECT_TRUE(storage->starts_with("storage measured ")) << *storage;
  keep_screenshot("first-hour-storage.png");

  // This desktop has no file manager: "open folder" says so, with the folder.
  const auto folder = probe_line("open folder ", 60s);
  ASSERT_TRUE(folder) << log_text();
  EXPECT_NE(folder->find("the folder could not be shown"), std::string::npos) << *folder;
  EXPECT_NE(folder->find("No file manager is set up on this desktop to open folders. The folder is " +
                         (data_ / "pipes").string()),
            std::string::npos)
      << *folder;
  keep_screenshot("first-hour-open-folder.png");
  // The pipe store's registry cannot be reached: the store says so instead of "No pipes found".
  const auto pipe_store = probe_line("store ", 90s);
  ASSERT_TRUE(pipe_store) << log_text();
  const Json listed = Json::parse(pipe_store->substr(std::string("store ").size()));
  EXPECT_EQ(listed["unreachable"], true) << listed;
  EXPECT_NE(listed["text"].get<std::string>().find("the pipe store could not be reached"), std::string::npos) << listed;
  EXPECT_NE(listed["text"].get<std::string>().find("failed to reach registry"), std::string::npos) << listed;
  keep_screenshot("first-hour-pipe-store.png");
}

// Every main window's way to the home window, and the home window's reports: each page load,
// and each "navigate" (the shell's way of moving an open home window to a section).
constexpr std::string_view kHomeProbe = R"js(
const path = location.pathname;
if (path.startsWith("/onboarding")) {
  let last = "";
  setInterval(() => {
    const step = document.querySelector("[data-step]")?.getAttribute("data-step");
    if (step && step !== last) { last = step; probeLog("step " + step); }
  }, 100);
} else if (path === "/home") {
  probeLog("home shown " + (new URLSearchParams(location.search).get("section") ?? "none"));
  // The first home window opens the chat window; once the chat's and the search window's
  // controls have moved it (two navigations) it closes, leaving no window of ours on screen.
  const first = !localStorage.getItem("probe-home-seen");
  localStorage.setItem("probe-home-seen", "1");
  let navigations = 0;
  window.glimmerbox.listen("navigate", (e) => {
    probeLog("home navigated " + JSON.stringify(e.payload));
    if (first && ++navigations === 2) {
      setTimeout(() => window.glimmerbox.invoke("close_window", { window: { Home: { page: null } } })
        .then(() => probeLog("home closed"), (err) => probeLog("failed: close " + err)), 500);
    }
  });
  if (first) setTimeout(() => window.glimmerbox.invoke("show_window", { window: "Chat" }), 1500);
  // A closed home window is hidden, not gone: a later start shows the same page again.
  document.addEventListener("visibilitychange", () => probeLog("home " + document.visibilityState));
} else if (path === "/" || path === "/chat") {
  (async () => {
    const button = await until(() => document.querySelector('[data-action="open-home"]'));
    const box = button.getBoundingClientRect();
    probeLog((path === "/" ? "timeline" : "chat") + " control " + JSON.stringify({ visible: box.width > 0 && box.top >= 0 && box.bottom <= innerHeight }));
    await pause(700);
    button.click();
  })().catch((e) => probeLog("failed: " + e.message));
} else if (path.startsWith("/search")) {
  (async () => {
    const chips = await until(() => { const c = [...document.querySelectorAll(".search-suggestions .chip")]; return c.length ? c : null; });
    await new Promise((r) => setTimeout(r, 1500));  // the window grows to its content
    const shown = chips.filter((c) => c.getBoundingClientRect().bottom <= innerHeight).length;
    probeLog("search chips " + JSON.stringify({ chips: chips.length, shown, height: innerHeight }));
    await pause();
    document.querySelector('[data-action="open-home"]').click();
  })().catch((e) => probeLog("failed: " + e.message));
}
)js";

// After onboarding on a desktop without a tray: the timeline window, the chat window and the
// search window each have a visible way to the home window and its settings; the search window
// is as high as its suggestion chips need; starting the application again brings the home
// window forward, and the desktop entry's Settings action opens the settings.
TEST_F(FirstHour, AfterOnboardingEveryMainWindowASecondStartAndTheDesktopEntryLeadToTheSettings) {
  auto seeded = integration::seed_day(data_, 40, 20);
  ASSERT_TRUE(seeded) << seeded.error().message;
  Json settings = light_settings();
  settings["searchShortcut"] = "Alt+K";
  write_store(Json{{"settings", settings},
                   {"onboarding", {{"isCompleted", false}, {"completedAt", nullptr}, {"currentStep", "shortcut"}}}});
  app_ = start_app(kHomeProbe);
  ASSERT_GT(app_, 0);
  EXPECT_EQ(x_output({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"}),
            "(false,)\n")
      << "a tray host is on this session's bus";
  ASSERT_TRUE(probe_line("step shortcut", 120s)) << log_text();
  // The show shortcut ends onboarding (pressed until the application has taken it).
  const auto completed = [&] {
    const Json store = Json::parse(test::read_file(data_ / "store.bin"), nullptr, false);
    return store.is_object() && store.contains("onboarding") && store["onboarding"].value("isCompleted", false);
  };
  ASSERT_TRUE(eventually([&] {
    (void)base::run_process(base::ProcessOptions{.program = "xdotool", .args = {"key", "alt+s"}}, 10s);
    return completed();
  }, 60s)) << test::read_file(data_ / "store.bin");

  // The timeline window: its Settings control opens the home window at the settings.
  const auto timeline = probe_line("timeline control ", 60s);
  ASSERT_TRUE(timeline) << log_text();
  EXPECT_EQ(*timeline, R"(timeline control {"visible":true})");
  ASSERT_TRUE(probe_line("home shown general", 60s)) << log_text();
  keep_screenshot("first-hour-home-from-timeline.png");

  // The chat window (the home window's probe opens it): its control moves the open home window
  // to the settings.
  const std::size_t navigated = count_lines("probe: home navigated");
  const auto chat = probe_line("chat control ", 60s);
  ASSERT_TRUE(chat) << log_text();
  EXPECT_EQ(*chat, R"(chat control {"visible":true})");
  EXPECT_TRUE(eventually([&] { return count_lines("probe: home navigated") > navigated; }, 30s)) << log_text();

  // The search window: as high as its suggestions, and its control leads home as well.
  const std::size_t before_search = count_lines("probe: home navigated");
  ASSERT_TRUE(eventually([&] {
    (void)base::run_process(base::ProcessOptions{.program = "xdotool", .args = {"key", "alt+k"}}, 10s);
    return probe_line("search chips ", 3s).has_value();
  }, 60s)) << log_text();
  const Json chips = Json::parse(probe_line("search chips ", 1s)->substr(std::string("search chips ").size()));
  EXPECT_GT(chips["chips"].get<int>(), 0);
  EXPECT_EQ(chips["shown"], chips["chips"]) << "suggestion chips below the window's edge: " << chips;
  EXPECT_GT(chips["height"].get<int>(), 80) << chips;
  keep_screenshot("first-hour-search.png");
  EXPECT_TRUE(eventually([&] { return count_lines("probe: home navigated") > before_search; }, 30s)) << log_text();

  // With every window of ours closed, a second start brings the home window back.
  ASSERT_TRUE(probe_line("home closed", 30s)) << log_text();
  ASSERT_TRUE(probe_line("home hidden", 30s)) << log_text();
  const std::size_t shown_before = count_lines("probe: home shown") + count_lines("probe: home visible");
  ASSERT_TRUE(second_start({}));
  EXPECT_TRUE(eventually([&] { return count_lines("probe: home shown") + count_lines("probe: home visible") > shown_before; }, 60s))
      << log_text();

  // The desktop entry's Settings action, as a launcher runs it: its Exec line's arguments.
  const std::string entry = test::read_file(root_.path() / "share" / "applications" / "glimmerbox-link.desktop");
  std::smatch exec;
  ASSERT_TRUE(std::regex_search(entry, exec, std::regex(R"(\[Desktop Action settings\]\nName=Settings\nExec=\S+ (\S+)\n)")))
      << entry;
  const std::size_t navigations = count_lines("probe: home navigated");
  ASSERT_TRUE(second_start({exec[1].str()}));
  EXPECT_TRUE(eventually([&] {
    const std::string log = log_text();
    const std::size_t last = log.rfind("probe: home navigated");
    return count_lines("probe: home navigated") > navigations && log.find("section=general", last) < log.find('\n', last);
  }, 60s)) << log_text();
  keep_screenshot("first-hour-home-from-desktop-entry.png");

  // `--show settings` (the command the shortcut settings give a desktop without global
  // shortcuts) opens the settings too, not the chat.
  const std::size_t before_show = count_lines("probe: home navigated");
  ASSERT_TRUE(second_start({"--show", "settings"}));
  EXPECT_TRUE(eventually([&] {
    const std::string log = log_text();
    const std::size_t last = log.rfind("probe: home navigated");
    return count_lines("probe: home navigated") > before_show && log.find("section=general", last) < log.find('\n', last);
  }, 60s)) << log_text();
}

// The reading step presses "open in browser", reports the failure it shows and how soon
// "Next" is usable after it, then, once the test has seen the window go, presses "Next"; the
// shortcut step reports the word it asks to search.
constexpr std::string_view kBrowserProbe = R"js(
if (location.pathname.startsWith("/onboarding")) {
  let last = "", pressed = false, errorAt = 0, nextSaid = false, wordSaid = false;
  setInterval(() => {
    const step = document.querySelector("[data-step]")?.getAttribute("data-step");
    if (!step) return;
    if (step !== last) { last = step; probeLog("step " + step); }
    const open = document.querySelector(".onb-read .onb-wide .onb-primary");
    if (step === "read" && open && !pressed) { pressed = true; open.click(); probeLog("pressed open"); }
    const error = document.querySelector("[data-open-error]");
    if (error && !errorAt) {
      errorAt = Date.now();
      probeLog("open error " + JSON.stringify({ text: error.textContent, address: document.querySelector("[data-welcome-address]")?.textContent }));
    }
    const next = document.querySelector(".onb-read .onb-next");
    if (step === "read" && next && !next.disabled && !nextSaid) {
      nextSaid = true;
      probeLog("next enabled " + (errorAt ? Date.now() - errorAt : -1) + " ms after the error");
    }
    if (step === "read" && nextSaid && localStorage.getItem("probe-go-on") !== null) next.click();
    const hint = document.querySelector(".onb-shortcut .onb-hint");
    if (step === "shortcut" && hint && !wordSaid && !hint.textContent.includes("…")) {
      wordSaid = true;
      probeLog("search hint " + JSON.stringify({ word: hint.getAttribute("data-search-word"), text: hint.textContent }));
    }
  }, 100);
  window.glimmerbox.listen("welcome-page-opened", () => localStorage.setItem("probe-go-on", "1"));
}
)js";

// Onboarding's reading step with a browser that fails (as Chromium does run as root without
// --no-sandbox): the window stays where it is and says so, with the page's address (on the
// companion server's port the environment set) to open by hand, and "Next" is usable at once.
// A request of the page without the address's key (a page of another site) moves nothing;
// once a browser really shows the page (the address opened by hand), the window gets out of
// the way. The next step names a word that search finds now.
TEST_F(FirstHour, TheReadingStepWithABrowserThatFailsKeepsItsWindowAndGivesTheAddress) {
  // Words to find: a seeded day of frames ending now.
  auto seeded = integration::seed_day(data_, 40, 20);
  ASSERT_TRUE(seeded) << seeded.error().message;
  // The user's browser for web addresses: one that refuses to start.
  integration::install_default_browser(root_.path(), "Failing Browser",
                                       "echo 'Running as root without --no-sandbox is not supported.' >&2\nexit 1");
  write_store(Json{{"settings", light_settings()},
                   {"onboarding", {{"isCompleted", false}, {"completedAt", nullptr}, {"currentStep", "read"}}}});
  app_ = start_app(kBrowserProbe);
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(probe_line("step read", 120s)) << log_text();
  const std::string window = integration::onboarding_window_id();
  ASSERT_FALSE(window.empty()) << "no onboarding window";
  const auto wm_state = [&] { return x_output({"xprop", "-id", window, "WM_STATE"}); };

  const auto error = probe_line("open error ", 60s);
  ASSERT_TRUE(error) << log_text();
  const std::string welcome = "http://127.0.0.1:" + std::to_string(companion_port_) + "/welcome";
  const Json shown = Json::parse(error->substr(std::string("open error ").size()));
  const std::string text = shown["text"].get<std::string>();
  EXPECT_NE(text.find("the browser could not open the page."), std::string::npos) << shown;
  EXPECT_EQ(shown["address"], welcome.substr(7));
  std::smatch found;
  ASSERT_TRUE(std::regex_search(text, found, std::regex(welcome + R"(\?visit=[0-9a-f]{32})"))) << "no address to open: " << shown;
  const std::string address = found[0].str();
  // The shell says why behind it: the browser's own words.
  EXPECT_NE(log_text().find("Failing Browser quit at once"), std::string::npos);
  const auto next = probe_line("next enabled ", 30s);
  ASSERT_TRUE(next) << log_text();
  EXPECT_LT(std::atoi(next->c_str() + std::string("next enabled ").size()), 1000) << *next;

  // The page requested without the key (as a page of another site can): it is served, with the
  // word the welcome text names, and nothing moves.
  base::HttpClient client;
  auto foreign = client.send(base::HttpRequest{.url = welcome});
  ASSERT_TRUE(foreign) << foreign.error().message;
  EXPECT_EQ(foreign->status, 200);
  EXPECT_NE(foreign->body.find("entanglement"), std::string::npos);
  EXPECT_EQ(foreign->body.find("?visit="), std::string::npos) << "the page handed out the key";
  std::this_thread::sleep_for(2s);
  EXPECT_NE(wm_state().find("Normal"), std::string::npos) << "the window went away although no page opened: " << wm_state();
  keep_screenshot("first-hour-browser-failed.png");

  // The user opens the address in a browser by hand: the window now gets out of the way.
  auto page = client.send(base::HttpRequest{.url = address});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(eventually([&] { return wm_state().find("Iconic") != std::string::npos; }, 20s))
      << "the window stayed up once the page was shown: " << wm_state();

  // Next: the shortcut step asks to search a word that the search finds now (the page was
  // fetched, not shown on this screen, so a word of the recorded day).
  const auto hint = probe_line("search hint ", 60s);
  ASSERT_TRUE(hint) << log_text();
  const Json asked = Json::parse(hint->substr(std::string("search hint ").size()));
  const std::string word = asked["word"].get<std::string>();
  ASSERT_FALSE(word.empty()) << asked;
  EXPECT_NE(asked["text"].get<std::string>().find("search \"" + word + "\""), std::string::npos) << asked;
  const Json matches = integration::engine_get_json(
      port_, "/search/keyword?limit=1&offset=0&group=false&query=" + base::percent_encode(word) +
                 "&end_time=" + base::percent_encode(base::format_rfc3339(base::now_utc() - 60s)));
  ASSERT_TRUE(matches.is_array()) << matches;
  EXPECT_FALSE(matches.empty()) << "the search finds no \"" << word << "\"";
  (void)x_output({"xdotool", "windowactivate", window});  // the user comes back to the window
  std::this_thread::sleep_for(1s);
  keep_screenshot("first-hour-search-word.png");
}

}  // namespace
}  // namespace glimmerbox::app
