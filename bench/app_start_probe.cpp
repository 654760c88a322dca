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
  ProbedPages(std::shared_ptr<const glimmerbox::app::AssetSource> pages, bool onboarding)
      : pages_(std::move(pages)), script_(onboarding ? kOnboardingProbe : kProbe) {}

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
const timer = setInterval(() => {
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
  const bool onboarding = probe != nullptr && std::string_view(probe) == "onboarding";
  hooks.wrap_pages = [onboarding](std::shared_ptr<glimmerbox::app::AssetSource> pages)
      -> std::shared_ptr<glimmerbox::app::AssetSource> {
    return std::make_shared<ProbedPages>(std::move(pages), onboarding);
  };
  return glimmerbox::app::run_desktop_app(std::vector<std::string>(argv, argv + argc), hooks);
}
