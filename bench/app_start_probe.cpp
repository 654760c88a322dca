// The desktop application exactly as the executable runs it (run_desktop_app), with one probe
// script added to its pages for the start-up benchmark (scenarios/app_start.sh): it opens the
// home window's timeline section and writes
// "probe: timeline frame painted" to the daily log (through write_browser_log) once the
// timeline's frame picture has loaded and the next animation frame has run, i.e. once the
// user sees a frame, followed by "probe: marks <json>" with the page's own performance marks
// (milliseconds since the page's navigation began), to show where the start-up spent its time.
// The pages reach the engine on the port of the settings, as the application tells them.
// GLIMMERBOX_BENCH_PROBE=onboarding gives the pages a probe that skips sign-in as soon as the
// page offers it and logs each onboarding step shown ("probe: step read"), for
// scenarios/onboarding_start.sh, which then plays the rest of the user.
// GLIMMERBOX_BENCH_PROBE=activity adds to the start-up probe a profile of what each page does
// while the user does nothing: every 30 s from 10 s after its load, "probe: activity <json>" with
// the window's timer and animation-frame callbacks (count and milliseconds, by where they were
// set: the script address of the caller), WebSocket messages by address (count, bytes), DOM
// mutations by the element they touched, and the CSS animations running (for
// scenarios/app_start.sh's IDLE phase with PROFILE set).

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/app/desktop_main.h"
#include "glimmerbox/app/shell.h"

namespace {

class ProbedPages final : public glimmerbox::app::AssetSource {
 public:
  enum class Kind { kStart, kOnboarding, kActivity };
  ProbedPages(std::shared_ptr<const glimmerbox::app::AssetSource> pages, Kind kind)
      : pages_(std::move(pages)),
        script_(kind == Kind::kOnboarding ? kOnboardingProbe
                : kind == Kind::kActivity ? std::string(kActivityProbe) + kProbe
                                          : kProbe) {}

  std::optional<glimmerbox::app::Asset> find(std::string_view path) const override {
    if (path == "/start-probe.js" || path == "start-probe.js") {
      return glimmerbox::app::Asset{.mime_type = "text/javascript", .body = script_};
    }
    std::optional<glimmerbox::app::Asset> asset = pages_->find(path);
    if (asset && asset->mime_type.starts_with("text/html")) {
      const std::size_t head = asset->body.find("<head>");
      if (head != std::string::npos) asset->body.insert(head + 6, "<script src=\"/start-probe.js\"></script>");
    }
    return asset;
  }

 private:
  // The home window opens on the chat: the probe names the timeline section in its address
  // before any of the page's own scripts run (it is the first script of the head), so the page
  // opens on it as a home window opened on that section does. The address changes in place: a
  // navigation (location.replace) would only start once the whole chat page had loaded, and
  // the figure would count two page loads.
  static constexpr const char* kProbe = R"(
if (location.pathname === "/home" && new URLSearchParams(location.search).get("section") !== "timeline") {
  const url = new URL(location.href);
  url.searchParams.set("section", "timeline");
  history.replaceState(history.state, "", url);
}
// Only in the home window: the probe's polling would otherwise run for ever in every other page
// of the application (the shortcut reminder's), and count in their idle figures.
const timer = location.pathname === "/home" && setInterval(() => {
  const img = document.querySelector("img.frame-media");
  if (!img || !img.complete || img.naturalWidth === 0) return;
  clearInterval(timer);
  requestAnimationFrame(() => {
    window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: timeline frame painted" });
    const marks = {};
    for (const entry of performance.getEntriesByType("mark")) marks[entry.name] ??= Math.round(entry.startTime);
    const navigation = performance.getEntriesByType("navigation")[0];
    if (navigation) {
      marks["dom-content-loaded"] = Math.round(navigation.domContentLoadedEventEnd);
      marks["response-end"] = Math.round(navigation.responseEnd);
    }
    marks["painted"] = Math.round(performance.now());
    marks["time-origin"] = Math.round(performance.timeOrigin);
    window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: marks " + JSON.stringify(marks) });
  });
}, 5);
)";
  // Runs before the start-up probe and the page's scripts, so that every timer, animation frame
  // and socket the page makes goes through its counters. A callback is named by the first script
  // address of the stack that set it which is not this probe's own.
  static constexpr const char* kActivityProbe = R"(
(() => {
  const WINDOW_MS = 30000;
  let window_ = null;
  const fresh = () => ({ timers: {}, frames: { count: 0, ms: 0 }, sockets: {}, mutations: {} });
  const here = (new Error().stack || "").split("\n").find((l) => l.includes("start-probe")) || "";
  const probeFile = (here.match(/(\S*start-probe\.js)/) || [])[1] || "start-probe.js";
  const caller = () => {
    const lines = (new Error().stack || "").split("\n").filter((l) => /:\d+:\d+/.test(l) && !l.includes(probeFile));
    return (lines[0] || "?").replace(/^.*?(\/[^/]*:\d+:\d+).*$/, "$1");
  };
  const count = (table, key, ms) => {
    const row = (table[key] ??= { count: 0, ms: 0 });
    row.count += 1;
    row.ms += ms;
  };
  const timed = (fn, key) => function (...args) {
    const t0 = performance.now();
    try {
      return fn.apply(this, args);
    } finally {
      if (window_) count(window_.timers, key, performance.now() - t0);
    }
  };
  for (const name of ["setTimeout", "setInterval"]) {
    const original = window[name];
    window[name] = function (fn, ...rest) {
      return typeof fn === "function" ? original.call(window, timed(fn, name + " " + caller()), ...rest) : original.call(window, fn, ...rest);
    };
  }
  const raf = window.requestAnimationFrame;
  window.requestAnimationFrame = (fn) => raf.call(window, (t) => {
    const t0 = performance.now();
    try {
      return fn(t);
    } finally {
      if (window_) {
        window_.frames.count += 1;
        window_.frames.ms += performance.now() - t0;
      }
    }
  });
  // A socket's messages, with the time its handler took (the page's work on each message).
  const Socket = window.WebSocket;
  window.WebSocket = class extends Socket {
    constructor(url, protocols) {
      super(url, protocols);
      const path = new URL(url).pathname;
      let handler = null;
      Object.defineProperty(this, "onmessage", {
        get: () => handler,
        set: (fn) => {
          handler = fn;
          super.onmessage = typeof fn === "function" ? (e) => {
            const t0 = performance.now();
            try {
              return fn.call(this, e);
            } finally {
              if (window_) {
                const row = (window_.sockets[path] ??= { count: 0, bytes: 0, ms: 0 });
                row.count += 1;
                row.bytes += typeof e.data === "string" ? e.data.length : 0;
                row.ms += performance.now() - t0;
              }
            }
          } : fn;
        },
      });
    }
  };
  // The page's rendering work (React's scheduler runs it from a message channel's port).
  const portHandler = Object.getOwnPropertyDescriptor(MessagePort.prototype, "onmessage");
  Object.defineProperty(MessagePort.prototype, "onmessage", {
    get() {
      return portHandler.get.call(this);
    },
    set(fn) {
      portHandler.set.call(this, typeof fn === "function" ? function (e) {
        const t0 = performance.now();
        try {
          return fn.call(this, e);
        } finally {
          if (window_) count(window_.timers, "message channel", performance.now() - t0);
        }
      } : fn);
    },
  });
  const describe = (node) => {
    const el = node.nodeType === 1 ? node : node.parentElement;
    if (!el) return "?";
    const cls = typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\s+/).slice(0, 2).join(".") : "";
    return el.tagName.toLowerCase() + cls;
  };
  new MutationObserver((records) => {
    if (!window_) return;
    for (const r of records) window_.mutations[r.type + " " + describe(r.target)] = (window_.mutations[r.type + " " + describe(r.target)] ?? 0) + 1;
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  const report = () => {
    const seen = window_;
    window_ = fresh();
    const round = (table) => Object.fromEntries(Object.entries(table).sort((a, b) => b[1].ms - a[1].ms || b[1].count - a[1].count)
      .map(([k, v]) => [k, { count: v.count, ms: Math.round(v.ms) }]));
    const animations = document.getAnimations().filter((a) => a.playState === "running")
      .map((a) => (a.animationName ?? a.constructor.name) + " on " + describe(a.effect?.target ?? document.body));
    window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: activity " + JSON.stringify({
      page: location.pathname, window_s: WINDOW_MS / 1000, timers: round(seen.timers), frames: { count: seen.frames.count, ms: Math.round(seen.frames.ms) },
      sockets: Object.fromEntries(Object.entries(seen.sockets).map(([k, v]) => [k, { ...v, ms: Math.round(v.ms) }])), mutations: seen.mutations, animations }) });
  };
  // Counted from 10 s after the page's load, when its start-up is over.
  window.addEventListener("load", () => setTimeout(() => {
    window_ = fresh();
    setInterval(report, WINDOW_MS);
  }, 10000));
})();
)";
  static constexpr const char* kOnboardingProbe = R"(
if (location.pathname.startsWith("/onboarding")) {
  let last = "";
  setInterval(() => {
    const step = document.querySelector("[data-step]")?.getAttribute("data-step");
    if (step && step !== last) {
      last = step;
      window.glimmerbox.invoke("write_browser_log", { level: "info", message: "probe: step " + step });
    }
    const skip = document.querySelector("[data-onboarding-skip]");
    if (step === "login" && skip) skip.click();
  }, 5);
}
)";
  std::shared_ptr<const glimmerbox::app::AssetSource> pages_;
  std::string script_;
};

}  // namespace

int main(int argc, char** argv) {
  glimmerbox::app::DesktopMainHooks hooks;
  const char* probe = std::getenv("GLIMMERBOX_BENCH_PROBE");
  const std::string_view named = probe != nullptr ? probe : "";
  const ProbedPages::Kind kind = named == "onboarding" ? ProbedPages::Kind::kOnboarding
                                 : named == "activity" ? ProbedPages::Kind::kActivity
                                                       : ProbedPages::Kind::kStart;
  hooks.wrap_pages = [kind](std::shared_ptr<glimmerbox::app::AssetSource> pages)
      -> std::shared_ptr<glimmerbox::app::AssetSource> {
    return std::make_shared<ProbedPages>(std::move(pages), kind);
  };
  return glimmerbox::app::run_desktop_app(std::vector<std::string>(argv, argv + argc), hooks);
}
