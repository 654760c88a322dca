// The chat page in the real WebKitGTK window on a private Xvfb, with the packed pages, the
// application's agent, store and chat-history commands and the project's fake agent under bun:
//   - streaming: one prompt answered by 2,000 text-delta lines (one numbered token each, 5 ms
//     apart); for every token, the time from the fake writing its line (its wall clock, in the
//     line) to the animation frame that first shows it in the chat (painted), p50/p95;
//   - baseline in the same run: the same lines' time to the page's own `pi_event` listener
//     (the bare event relay into the page, no rendering), p50/p95; the goal is painted p95
//     within 16 ms (one frame) of it;
//   - reopening a saved 500-message conversation: from the page hearing chat-load-conversation
//     to the animation frame that shows its messages (first paint), median and max of 6, two
//     files alternating (their texts differ, so no message drawn before is drawn again). Goal
//     under 300 ms. The page draws the last rows first: the time until every row is drawn is
//     printed too.
// A small probe script, served beside the pages, types the prompt and takes the page's times.
// Run pinned for the figures of record: taskset -c 0,1 build/bench/bench_chat_ui_bench

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "glimmerbox/app/agent_commands.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/embedded_assets.h"
#include "glimmerbox/app/gtk_shell.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/agents/installer.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

std::span<const glimmerbox::app::PackedAsset> glimmerbox_app_pages();

namespace {

using namespace glimmerbox;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr int kTokens = 2000;
constexpr int kMessages = 500;
constexpr int kReopens = 6;

constexpr const char* kProbe = R"JS(
const relay = new Map(), painted = new Map(), sent = new Map();
let reopenAt = 0, reopenTarget = 0, reopenFirst = 0;
const now = () => performance.timeOrigin + performance.now();
window.glimmerbox.listen("pi_event", ({ payload }) => {
  const e = payload.event;
  if (e && e.type === "message_update" && e.assistantMessageEvent && e.assistantMessageEvent.type === "text_delta") {
    const m = /w(\d{4})/.exec(e.assistantMessageEvent.delta);
    if (m) { relay.set(+m[1], now()); sent.set(+m[1], e.sentAtUs / 1000); }
  }
});
window.glimmerbox.listen("chat-load-conversation", ({ payload }) => { reopenAt = now(); reopenFirst = 0; reopenTarget = payload.count; });
// A change the page makes in its own animation-frame callbacks is painted in that same frame (the
// page draws once they are done); any other change in the next frame. The page's callbacks are
// wrapped to know which is which; the flag drops in the first task after the frame.
let inFrame = false;
const raf = window.requestAnimationFrame.bind(window);
// Also counted: the frames until every token is painted, the time between them, and how long into a
// frame the page's own change to the page was done (its rendering in that frame).
const stats = { frames: 0, gaps: [], render: [] };
let frameStart = 0, lastFrame = 0;
window.requestAnimationFrame = (cb) => raf((ts) => {
  if (!inFrame) {
    inFrame = true;
    frameStart = performance.now();
    if (lastFrame) stats.gaps.push(frameStart - lastFrame);
    lastFrame = frameStart;
    stats.frames++;
    setTimeout(() => { inFrame = false; }, 0);
  }
  cb(ts);
});
let scheduled = false;
const check = () => {
  scheduled = false;
  const t = now();
  const bubbles = document.querySelectorAll('.message-row.assistant .bubble');
  const last = bubbles.length ? bubbles[bubbles.length - 1].textContent : "";
  const m = /w(\d{4})\s*$/.exec(last);
  if (m) for (let k = 0; k <= +m[1]; k++) if (!painted.has(k)) painted.set(k, t);
  if (reopenAt && !reopenFirst && document.querySelector('[data-messages="' + reopenTarget + '"]')) reopenFirst = t - reopenAt;
  if (reopenAt && reopenFirst && document.querySelector('[data-drawn="' + reopenTarget + '"], [data-messages="' + reopenTarget + '"]:not([data-drawn])')) {
    window.glimmerbox.emit("bench-reopened", { ms: reopenFirst, allMs: t - reopenAt });
    reopenAt = 0;
  }
  if (painted.size === TOKENS && !window.__reported) {
    window.__reported = true;
    const rows = [];
    for (let k = 0; k < TOKENS; k++) rows.push([painted.get(k) - sent.get(k), relay.get(k) - sent.get(k)]);
    const q = (a, p) => { const b = [...a].sort((x, y) => x - y); return b.length ? b[Math.min(b.length - 1, Math.floor(p * b.length))].toFixed(1) : "-"; };
    window.glimmerbox.emit("bench-stats", `frames_until_all_painted: ${stats.frames}\nstream_frame_gap_p50_p95: ${q(stats.gaps, .5)} ${q(stats.gaps, .95)} ms\n` +
      `stream_render_in_frame_p50_p95: ${q(stats.render, .5)} ${q(stats.render, .95)} ms`);
    window.glimmerbox.emit("bench-streamed", rows);
  }
};
new MutationObserver(() => {
  if (inFrame) {
    stats.render.push(performance.now() - frameStart);
    check();
  }
  else if (!scheduled) { scheduled = true; requestAnimationFrame(check); }
})
  .observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
// A send while the agent is still starting is refused with a notice: the prompt is sent again
// until it shows in the conversation.
const go = () => {
  if (document.querySelector(".message-row.user")) return;
  const ta = document.querySelector(".chat-input");
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(ta, "go");
  ta.dispatchEvent(new Event("input", { bubbles: true }));
  setTimeout(() => { document.querySelector("[data-send]").click(); setTimeout(go, 1000); }, 100);
};
window.glimmerbox.listen("bench-go", go);
const ready = setInterval(() => {
  const ta = document.querySelector(".chat-input");
  if (ta && !ta.disabled) { clearInterval(ready); window.glimmerbox.emit("bench-ready", null); }
}, 200);
)JS";

class ProbedPages : public app::AssetSource {
 public:
  ProbedPages() : pages_(glimmerbox_app_pages()) {}
  std::optional<app::Asset> find(std::string_view path) const override {
    if (path == "/chat-probe.js" || path == "chat-probe.js") {
      std::string probe = kProbe;
      for (std::size_t at; (at = probe.find("TOKENS")) != std::string::npos;) probe.replace(at, 6, std::to_string(kTokens));
      return app::Asset{.mime_type = "text/javascript", .body = probe};
    }
    std::optional<app::Asset> asset = pages_.find(path);
    if (asset && asset->mime_type.starts_with("text/html")) {
      const std::size_t head = asset->body.find("<head>");
      if (head != std::string::npos) asset->body.insert(head + 6, "<script src=\"/chat-probe.js\"></script>");
    }
    return asset;
  }

 private:
  app::PackedAssetSource pages_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Json conversation(const std::string& id) {
  Json messages = Json::array();
  for (int i = 0; i < kMessages; ++i) {
    const bool user = i % 2 == 0;
    messages.push_back({{"id", std::to_string(1000 + i)}, {"role", user ? "user" : "assistant"},
                        {"content", user ? "what happened at " + std::to_string(i) + " in " + id + "?"
                                         : "At **" + std::to_string(i) + "** you edited `main.cpp` and read the docs of " + id + ".\n\n- one\n- two"},
                        {"timestamp", 1000 + i}});
  }
  return {{"id", id}, {"title", "bench " + id}, {"messages", messages}, {"createdAt", 1}, {"updatedAt", 2}};
}

}  // namespace

int main() {
  test::TempDir dir("gb-chat-ui-bench");
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "pi-chat");
  fs::create_directories(dir.path() / "home");
  ::setenv("GLIMMERBOX_DATA_DIR", data.c_str(), 1);
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);

  base::ProcessOptions pack;
  pack.program = "npm";
  pack.args = {"pack", GLIMMERBOX_FAKE_AGENT_DIR, "--pack-destination", dir.path().string()};
  pack.stdout_mode = base::OutputMode::kDiscard;
  auto packed = base::run_process(pack, std::chrono::seconds(60));
  fs::path tarball;
  for (const auto& e : fs::directory_iterator(dir.path())) if (e.path().extension() == ".tgz") tarball = e.path();
  if (!packed || tarball.empty()) return std::fprintf(stderr, "npm pack of the fake agent failed\n"), 1;
  core::agents::AgentPaths paths;
  paths.data_dir = data;
  paths.home = dir.path() / "home";
  paths.bun_candidates = {GLIMMERBOX_BUN};
  paths.install_env = {{"BUN_INSTALL_CACHE_DIR", (dir.path() / "bun-cache").string()}};
  if (auto r = core::agents::install_agent(paths, tarball.string()); !r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;

  std::string reply;
  for (int k = 0; k < kTokens; ++k) reply += fmt::format("w{:04} ", k);
  std::ofstream(data / "pi-chat" / "fake-pi.json") << Json{{"reply", reply}, {"replyChunk", 6}, {"slowMs", 5}}.dump();
  std::ofstream(data / "store.bin") << Json{{"settings", {{"aiPresets", Json::array({Json{{"id", "pi-agent"}, {"provider", "pi"}, {"url", ""}, {"model", "MiniMax-M2.7"},
      {"maxContextChars", 1000000}, {"defaultPreset", false}, {"prompt", ""}}, Json{{"id", "bench"}, {"provider", "custom"},
      {"url", "http://127.0.0.1:9/v1"}, {"model", "fake"}, {"defaultPreset", true}, {"prompt", ""}, {"maxContextChars", 512000}}})}}}}.dump();
  fs::create_directories(data / "chats");
  for (const char* id : {"reopen-a", "reopen-b"}) std::ofstream(data / "chats" / (std::string(id) + ".json")) << conversation(id).dump(2);

  auto display = test::XvfbDisplay::start({.width = 1000, .height = 800});
  if (!display) return std::fprintf(stderr, "%s\n", display.error().message.c_str()), 1;
  ::setenv("DISPLAY", (*display)->display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto shell = app::make_gtk_shell({.assets = std::make_shared<ProbedPages>(), .ephemeral = true, .software_rendering = true,
                                    .content_security_policy = std::string(app::kPageContentSecurityPolicy)});
  if (!shell) return std::fprintf(stderr, "%s\n", shell.error().message.c_str()), 1;
  app::Shell& gtk = **shell;
  base::Runtime runtime;
  app::CommandDispatcher dispatcher(gtk, runtime);
  app::add_store_commands(dispatcher, gtk);
  app::add_system_commands(dispatcher);
  app::add_chat_history_commands(dispatcher);
  // The engine host's get_data_dir, without an engine: the data folder of this run.
  dispatcher.add(app::task_command("get_data_dir", [&](const app::CommandContext&) -> app::CommandResult { return Json(data.string()); }));
  auto sink = std::make_shared<app::ShellEventSink>(gtk);
  auto agent = app::make_agent_services(paths, sink);
  agent->install->mark_done();
  app::add_agent_commands(dispatcher, agent);
  dispatcher.install();

  std::vector<double> paint, relay, reopen, reopen_all;
  int reopened = 0;
  gtk.listen("bench-ready", [&](const std::string&) { gtk.emit("bench-go", "null"); });
  const auto reopen_next = [&] {
    const std::string id = reopened % 2 == 0 ? "reopen-a" : "reopen-b";
    gtk.emit("chat-load-conversation", base::dump_json(Json{{"conversationId", id}, {"count", kMessages}}));
  };
  std::string frame_stats;
  gtk.listen("bench-stats", [&](const std::string& payload) { frame_stats = Json::parse(payload).get<std::string>(); });
  gtk.listen("bench-streamed", [&](const std::string& payload) {
    for (const Json& row : Json::parse(payload)) {
      paint.push_back(row[0].get<double>());
      relay.push_back(row[1].get<double>());
    }
    gtk.dispatch_after(std::chrono::seconds(1), reopen_next);
  });
  gtk.listen("bench-reopened", [&](const std::string& payload) {
    reopen.push_back(Json::parse(payload)["ms"].get<double>());
    reopen_all.push_back(Json::parse(payload)["allMs"].get<double>());
    if (++reopened < kReopens) gtk.dispatch_after(std::chrono::milliseconds(500), reopen_next);
    else gtk.quit();
  });
  gtk.dispatch_after(std::chrono::seconds(300), [&] { gtk.quit(); });
  if (!gtk.create_window({.label = "chat", .url = "app://localhost/chat", .width = 650, .height = 800})) return 1;
  gtk.run();
  stop_agent(*agent);

  if (paint.size() != static_cast<std::size_t>(kTokens) || reopen.size() != static_cast<std::size_t>(kReopens)) {
    std::fprintf(stderr, "incomplete run: %zu tokens painted, %zu reopens\n", paint.size(), reopen.size());
    return 1;
  }
  std::printf("stream_relay_to_page_p50: %.1f ms\nstream_relay_to_page_p95: %.1f ms\n", percentile(relay, 0.5), percentile(relay, 0.95));
  std::printf("stream_token_painted_p50: %.1f ms\nstream_token_painted_p95: %.1f ms\n", percentile(paint, 0.5), percentile(paint, 0.95));
  std::printf("stream_painted_minus_relay_p95: %.1f ms (goal <= 16)\n%s\n", percentile(paint, 0.95) - percentile(relay, 0.95),
              frame_stats.c_str());
  std::printf("reopen_500_first_paint_median: %.1f ms\nreopen_500_first_paint_max: %.1f ms (goal < 300)\n",
              percentile(reopen, 0.5), *std::max_element(reopen.begin(), reopen.end()));
  std::printf("reopen_500_first_paint_each:");
  for (double ms : reopen) std::printf(" %.1f", ms);
  std::printf(" ms\nreopen_500_all_rows_drawn_median: %.1f ms\n", percentile(reopen_all, 0.5));
  return 0;
}
