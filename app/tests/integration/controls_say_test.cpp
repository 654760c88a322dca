// Controls a user reaches do what they say, or say why not: the application started as a user
// starts it (run_desktop_app in a process of its own, on Xvfb under openbox with no tray host, a
// probe script in its pages pressing what a user presses and reporting what the windows show
// through the daily log; the pages are told nothing the product does not tell them), and the
// real desktop around it: the session's handlers for link schemes, the X clipboard read back
// with xclip, the package registry of npx (closed here), the window as the application sizes
// it, the keyboard typing into it and store.bin as the shell writes it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_run.h"
#include "engine_probe.h"
#include "glimmerbox/app/mcp_package.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "support/user_session.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using integration::eventually;
constexpr auto x_output = integration::command_output;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The probes' common part: `probeLog` writes a line to the application's daily log; `until`
// waits for what `find` finds; `closeToasts` dismisses the toasts shown.
constexpr std::string_view kProbeHelpers = R"js(
const probeLog = (m) => window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: " + m });
const pause = (ms = 1500) => new Promise((r) => setTimeout(r, ms));
const until = (find, limitMs = 60000) => new Promise((resolve, reject) => {
  const started = Date.now();
  const timer = setInterval(() => {
    const found = find();
    if (found) { clearInterval(timer); resolve(found); }
    else if (Date.now() - started > limitMs) { clearInterval(timer); reject(new Error("not found in time")); }
  }, 100);
});
const toastNamed = (title) => [...document.querySelectorAll(".toast")].find((t) => t.querySelector(".toast-title")?.textContent === title);
const closeToasts = () => document.querySelectorAll(".toast .toast-close").forEach((b) => b.click());
const section = () => new URLSearchParams(location.search).get("section");
)js";

// A user's desktop session under openbox on a 1600x1000 screen, with no tray host: display, bus
// and folders of its own, exported to this process's environment, which the application's
// process inherits. npx's registry is a closed port: no package can be fetched.
class ControlsSay : public integration::UserSessionTest {
 protected:
  ControlsSay() : UserSessionTest("gb-controls") {}

  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "openbox", "xdotool", "xprop", "xclip");
    start_user_session({.width = 1600, .height = 1000}, true);
    if (HasFatalFailure()) return;
    ::setenv("NPM_CONFIG_REGISTRY", "http://127.0.0.1:9/", 1);
    ::unsetenv("GLIMMERBOX_MCP_PACKAGE_NAME");
    ::unsetenv("GLIMMERBOX_MCP_PACKAGE_VERSION");
    ::unsetenv("login_url");
  }

  void TearDown() override { stop_app(); }

  // A light engine on its own port, onboarding done; `own_preset` makes the chat ready with a
  // preset of the user's own (the built-in one stays in the list, not the default).
  void write_store(bool own_preset) const {
    Json settings = integration::light_engine_settings(port_).to_json();
    if (own_preset) {
      settings["aiPresets"] = Json::array({Json{{"id", "pi-agent"}, {"provider", "pi"}, {"url", ""}, {"model", "MiniMax-M2.7"},
                                                {"maxContextChars", 1000000}, {"defaultPreset", false}, {"prompt", ""}},
                                           Json{{"id", "local"}, {"provider", "custom"}, {"url", "http://127.0.0.1:9/v1"},
                                                {"model", "m-1"}, {"maxContextChars", 512000}, {"defaultPreset", true}, {"prompt", ""}}});
    }
    std::ofstream(data_ / "store.bin") << base::dump_json(Json{{"settings", settings}, {"onboarding", {{"isCompleted", true}}}});
  }

  void start_app(std::string_view probe) {
    app_ = integration::start_app_with_probe(std::string(kProbeHelpers) + std::string(probe));
    ASSERT_GT(app_, 0);
  }

  std::string log_text() const { return integration::daily_log_text(data_); }
  std::optional<std::string> probe_line(std::string_view start, std::chrono::seconds limit) const {
    return integration::probe_line(data_, start, limit);
  }
  std::optional<Json> probe_json(std::string_view start, std::chrono::seconds limit) const {
    auto line = probe_line(start, limit);
    if (!line) return std::nullopt;
    Json value = Json::parse(*line, nullptr, false);
    return value.is_discarded() ? std::nullopt : std::optional<Json>(std::move(value));
  }
  // The X id of our window titled `title`, once it is there.
  std::string window_id(const std::string& title) const {
    std::string id;
    (void)eventually([&] {
      const std::string out = x_output({"xdotool", "search", "--name", "^" + title + "$"});
      id = out.substr(0, out.find('\n'));
      return !id.empty();
    }, 30s);
    return id;
  }
  void keep_screenshot(const std::string& name) const { integration::keep_screenshot(display_->display(), name); }

  // The MCP server package this build writes: the one the shell itself names.
  static std::string mcp_spec() { return mcp_package(SettingsStore::defaults()).spec(); }
};

// The home window goes to the connections section and presses LM Studio's "add glimmerbox MCP"
// every 4 s, saying what each press showed, until one shows nothing (LM Studio took the link);
// then it opens the chat window. The notification panel presses its mail link and says what
// the card shows; the chat window, with no preset of the user's own, says what its sign-in
// shows and presses the way to a preset; the home window says where it was sent.
constexpr std::string_view kLinksProbe = R"js(
if (location.pathname === "/home") {
  window.glimmerbox.listen("navigate", (e) => probeLog("home navigated " + JSON.stringify(e.payload)));
  if (!section()) location.replace("/home?section=connections");
  else if (section() === "connections") (async () => {
    (await until(() => document.querySelector('[data-tile="lmstudio"]'))).click();
    const button = await until(() => document.querySelector('[data-action="lmstudio-add-mcp"]'));
    for (let press = 0; press < 30; press++) {
      closeToasts();
      await pause(300);
      button.click();
      const refused = await until(() => toastNamed("LM Studio did not open"), 4000).catch(() => null);
      if (!refused) { probeLog("lmstudio opened"); break; }
      probeLog("lmstudio refused " + JSON.stringify(refused.querySelector(".toast-description")?.textContent ?? ""));
    }
    await pause();
    await window.glimmerbox.invoke("show_window", { window: "Chat" });
  })().catch((e) => probeLog("failed: " + e.message));
} else if (location.pathname.startsWith("/notification-panel")) {
  (async () => {
    const link = await until(() => document.querySelector('.notif-md a[href^="mailto:"]'));
    link.click();
    await pause(3500);
    probeLog("mail link " + JSON.stringify({ error: document.querySelector("[data-link-error]")?.textContent ?? null }));
  })().catch((e) => probeLog("failed: " + e.message));
} else if (location.pathname === "/chat") {
  (async () => {
    const notice = await until(() => document.querySelector('[data-setup="login"] [data-sign-in]'));
    probeLog("sign in " + JSON.stringify({ state: notice.getAttribute("data-sign-in"), text: notice.querySelector("p")?.textContent,
      heading: document.querySelector('[data-setup="login"] h3')?.textContent }));
    await pause();
    notice.querySelector('[data-action="own-preset"]').click();
  })().catch((e) => probeLog("failed: " + e.message));
}
)js";

// LM Studio's button and a mail link, as the permission scope admits them: without LM Studio the
// user is told it is not installed; once a handler of lmstudio: links is installed, it is started
// with the link, whose entry runs the pinned MCP package; the notification's mailto: link starts
// the e-mail program with its address. Without a configured sign-in, the chat says so and leads
// to the AI settings.
TEST_F(ControlsSay, LinksTheScopeAdmitsReachTheirApplicationsOrNameTheOneMissing) {
  const fs::path mail = root_.path() / "mail-opened";
  const fs::path lmstudio = root_.path() / "lmstudio-opened";
  // Each handler writes the link it was given under another name first: the test waits for
  // the file, and `>` alone let it appear empty before printf had written (seen on 2 loaded cores).
  const auto write_link = [](const fs::path& to) {
    return "printf '%s' \"$1\" > '" + to.string() + ".part' && mv '" + to.string() + ".part' '" + to.string() + "'";
  };
  integration::install_scheme_handler(root_.path(), "test-mail", "Test Mail", {"mailto"}, write_link(mail));
  write_store(/*own_preset=*/false);
  start_app(kLinksProbe);

  const auto refused = probe_line("lmstudio refused ", 120s);
  ASSERT_TRUE(refused) << log_text();
  EXPECT_EQ(*refused, R"("LM Studio is not installed: nothing on this computer opens lmstudio: links.")");
  keep_screenshot("controls-lmstudio-missing.png");
  // LM Studio is installed: the next press hands it the link.
  integration::install_scheme_handler(root_.path(), "test-lmstudio", "LM Studio", {"lmstudio"}, write_link(lmstudio));
  ASSERT_TRUE(eventually([&] { return fs::exists(lmstudio); }, 90s)) << log_text();
  ASSERT_TRUE(probe_line("lmstudio opened", 30s)) << log_text();
  const std::string link = test::read_file(lmstudio);
  const std::string prefix = "lmstudio://add_mcp?name=glimmerbox&config=";
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  auto entry = base::run_process(base::ProcessOptions{.program = "base64", .args = {"-d"}, .stdout_mode = base::OutputMode::kPipe},
                                 10s, link.substr(prefix.size()));
  ASSERT_TRUE(entry && entry->status.success());
  EXPECT_EQ(entry->out, R"({"command":"npx","args":["-y",")" + mcp_spec() + R"("]})");

  // A notification with a mail link, as a pipe sends one.
  base::HttpClient http;
  auto sent = http.send(base::HttpRequest{
      .method = "POST",
      .url = "http://127.0.0.1:" + std::to_string(companion_port_) + "/notify",
      .body = base::JsonBody{
          R"json({"title":"pipe needs you","body":"questions? [write to us](mailto:help@example.test?subject=pipe)","autoDismissMs":60000})json"}});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->status, 200) << sent->body;
  ASSERT_TRUE(eventually([&] { return fs::exists(mail); }, 60s)) << log_text();
  EXPECT_EQ(test::read_file(mail), "mailto:help@example.test?subject=pipe");
  const auto panel = probe_json("mail link ", 30s);
  ASSERT_TRUE(panel) << log_text();
  EXPECT_TRUE((*panel)["error"].is_null()) << *panel;

  // The chat's "Login to continue" in a build without a sign-in address.
  const auto sign_in = probe_json("sign in ", 90s);
  ASSERT_TRUE(sign_in) << log_text();
  EXPECT_EQ((*sign_in)["heading"], "Login to continue");
  EXPECT_EQ((*sign_in)["state"], "not-configured");
  EXPECT_NE((*sign_in)["text"].get<std::string>().find("Sign-in is not configured in this build"), std::string::npos) << *sign_in;
  keep_screenshot("controls-sign-in-not-configured.png");
  const auto navigated = probe_line("home navigated ", 30s);
  ASSERT_TRUE(navigated) << log_text();
  EXPECT_NE(navigated->find("section=ai"), std::string::npos) << *navigated;
}

// The Cursor panel, then the Claude Code panel's copy.
constexpr std::string_view kMcpProbe = R"js(
if (location.pathname === "/home") {
  if (!section()) location.replace("/home?section=connections");
  else if (section() === "connections") (async () => {
    const tile = await until(() => document.querySelector('[data-tile="cursor"]'));
    tile.click();
    const pkg = await until(() => { const p = document.querySelector('[data-panel="cursor"] [data-mcp-package]');
      return p && p.getAttribute("data-mcp-package") !== "checking" ? p : null; });
    const button = () => document.querySelector('[data-action="cursor-connect"]');
    document.querySelector('[data-panel="cursor"]').scrollIntoView();
    await pause(500);
    probeLog("cursor opened " + JSON.stringify({ state: pkg.getAttribute("data-mcp-package"),
      reason: pkg.querySelector(".agent-reason")?.textContent ?? "", button: button().textContent,
      tile: document.querySelector('[data-tile="cursor"]').getAttribute("data-connected") }));
    await pause(4000);  // the test looks for the file meanwhile
    button().click();
    const written = await until(() => document.querySelector('[data-cursor-entry="written"]'));
    probeLog("cursor written " + JSON.stringify({ note: written.textContent, button: button().textContent }));
    await pause();
    document.querySelector('[data-tile="claude-code"]').click();
    const box = await until(() => document.querySelector('[data-panel="claude-code"] .copy-box'));
    box.querySelector('[data-action="copy"]').click();
    await until(() => box.querySelector('[data-action="copy"]').textContent === "✓", 10000);
    probeLog("copied " + JSON.stringify({ shown: box.querySelector("pre").textContent }));
  })().catch((e) => probeLog("failed: " + e.message));
}
)js";

// With npx's registry unreachable, the Cursor panel says the pinned package cannot be fetched,
// writes nothing until asked, then writes the pinned entry and still does not call it connected;
// the Claude Code panel's command is pinned too, and its copy is in the X clipboard when the
// panel shows it copied.
TEST_F(ControlsSay, TheMcpPanelsPinTheirPackageAndSayWhenItCannotBeFetched) {
  write_store(/*own_preset=*/false);
  start_app(kMcpProbe);
  const fs::path cursor_config = root_.path() / ".cursor" / "mcp.json";

  const auto opened = probe_json("cursor opened ", 120s);
  ASSERT_TRUE(opened) << log_text();
  EXPECT_EQ((*opened)["state"], "unreachable");
  EXPECT_EQ((*opened)["reason"],
            "The MCP server " + mcp_spec() + " cannot be fetched: the package registry could not be reached.");
  EXPECT_EQ((*opened)["tile"], "false");
  EXPECT_EQ((*opened)["button"], "write the entry anyway");
  EXPECT_FALSE(fs::exists(cursor_config)) << "the panel wrote an entry nobody asked for";
  keep_screenshot("controls-cursor-unreachable.png");

  const auto written = probe_json("cursor written ", 60s);
  ASSERT_TRUE(written) << log_text();
  EXPECT_EQ((*written)["note"], "The entry for " + mcp_spec() + " is in ~/.cursor/mcp.json, but it cannot start until the package can be fetched.");
  EXPECT_EQ((*written)["button"].get<std::string>().find("connected"), std::string::npos) << *written;
  const Json config = Json::parse(test::read_file(cursor_config), nullptr, false);
  EXPECT_EQ(config, Json::parse(R"({"mcpServers":{"glimmerbox":{"command":"npx","args":["-y",")" + mcp_spec() + R"("]}}})"));

  const auto copied = probe_json("copied ", 60s);
  ASSERT_TRUE(copied) << log_text();
  const std::string command = "claude mcp add glimmerbox -- npx -y " + mcp_spec();
  EXPECT_EQ((*copied)["shown"], command);
  EXPECT_EQ(x_output({"xclip", "-display", display_->display(), "-selection", "clipboard", "-o"}), command);
  keep_screenshot("controls-claude-code-copied.png");
}

// The chat window as it first opens: every summary card and suggestion chip inside it, no title
// cut. Then Settings -> Recording's port field, focused for the keyboard.
constexpr std::string_view kWindowProbe = R"js(
if (location.pathname === "/home") {
  if (!section()) window.glimmerbox.invoke("show_window", { window: "Chat" });
  // The chat window sends this one to the recording section once it has looked.
  (async () => {
    const field = await until(() => document.querySelector('[data-field="port"]'), 300000);
    field.focus();
    probeLog("port focused " + JSON.stringify({ value: field.value }));
    const said = new Set();
    setInterval(() => {
      const error = document.querySelector('[data-error="port"]')?.textContent ?? "";
      const line = JSON.stringify({ value: field.value, error });
      if (!said.has(line)) { said.add(line); probeLog("port field " + line); }
    }, 100);
  })().catch((e) => probeLog("failed: " + e.message));
} else if (location.pathname === "/chat") {
  (async () => {
    await until(() => document.querySelectorAll(".template-card").length > 0 && document.querySelectorAll(".suggestion").length > 0);
    await pause();
    const outside = (e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > innerWidth + 0.5; };
    const cut = (e) => e.scrollWidth > e.clientWidth + 1;
    const cards = [...document.querySelectorAll(".template-card")];
    const chips = [...document.querySelectorAll(".suggestion")];
    probeLog("chat cards " + JSON.stringify({ width: innerWidth, cards: cards.length, chips: chips.length,
      outside: [...cards, ...chips].filter(outside).map((e) => e.textContent),
      cutTitles: cards.map((c) => c.querySelector("b")).filter(cut).map((b) => b.textContent) }));
    await pause();
    await window.glimmerbox.invoke("show_window", { window: { Home: { page: "recording" } } });
  })().catch((e) => probeLog("failed: " + e.message));
}
)js";

// The chat window at the size the application opens it (650 px wide on a 1600x1000 screen):
// the cards and chips wrap to its width, every card's title whole. Then the port field typed at
// 60 ms a key: store.bin never holds an invalid port on the way (sampled throughout), holds the
// port once typed, and a port left invalid is said and not saved.
TEST_F(ControlsSay, TheChatWindowShowsItsCardsWholeAndThePortFieldSavesOnlyAPort) {
  write_store(/*own_preset=*/true);
  start_app(kWindowProbe);

  const auto cards = probe_json("chat cards ", 120s);
  ASSERT_TRUE(cards) << log_text();
  keep_screenshot("controls-chat-first-size.png");
  const std::string chat = window_id("AI 助手");
  ASSERT_FALSE(chat.empty());
  EXPECT_NE(x_output({"xdotool", "getwindowgeometry", chat}).find("Geometry: 650x"), std::string::npos)
      << x_output({"xdotool", "getwindowgeometry", chat});
  EXPECT_EQ((*cards)["width"], 650);
  EXPECT_GE((*cards)["cards"].get<int>(), 6) << *cards;
  EXPECT_GE((*cards)["chips"].get<int>(), 3) << *cards;
  EXPECT_EQ((*cards)["outside"], Json::array()) << "cards or chips run out of the window";
  EXPECT_EQ((*cards)["cutTitles"], Json::array());

  ASSERT_TRUE(probe_line("port focused ", 60s)) << log_text();
  std::set<int> stored;  // every port store.bin held while the keys came
  std::atomic<bool> sampling = true;
  std::mutex mutex;
  std::thread sampler([&] {
    while (sampling) {
      const Json store = Json::parse(test::read_file(data_ / "store.bin"), nullptr, false);
      if (store.is_object() && store.contains("settings") && store["settings"].contains("port")) {
        std::lock_guard lock(mutex);
        stored.insert(store["settings"]["port"].get<int>());
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::string home = window_id("青梧阁");
  ASSERT_FALSE(home.empty());
  // Keys pressed in the home window, 60 ms apart.
  const auto press = [&](std::vector<std::string> args) {
    (void)x_output({"xdotool", "windowactivate", "--sync", home});
    args.insert(args.begin() + 1, {"--delay", "60"});
    args.insert(args.begin(), "xdotool");
    (void)x_output(args);
  };
  press({"key", "ctrl+a", "BackSpace"});
  press({"type", "3940"});
  const auto typed = probe_line(R"(port field {"value":"3940","error":""})", 30s);
  EXPECT_TRUE(typed) << log_text();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return stored.contains(3940);
  }, 10s)) << "the port typed was not saved";

  // Left at 30: said, not saved.
  press({"key", "ctrl+a", "BackSpace"});
  press({"type", "30"});
  EXPECT_TRUE(probe_line(R"(port field {"value":"30","error":"Port must be at least 1024"})", 30s)) << log_text();
  std::this_thread::sleep_for(1500ms);
  sampling = false;
  sampler.join();
  keep_screenshot("controls-port-invalid.png");
  EXPECT_EQ(stored, (std::set<int>{port_, 3940})) << "store.bin held a port nobody finished typing";
}

}  // namespace
}  // namespace glimmerbox::app
