// The desktop application exactly as the executable runs it (run_desktop_app), with one probe
// script added to its pages for the start-up benchmark (scenarios/app_start.sh): it writes
// "probe: timeline frame painted" to the daily log (through write_browser_log) once the
// timeline's frame picture has loaded and the next animation frame has run, i.e. once the
// user sees a frame. The pages reach the engine on the port GLIMMERBOX_BENCH_ENGINE_PORT names
// (the benchmark's engine runs on a free port, the pages otherwise ask 3030).

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "glimmerbox/app/desktop_main.h"
#include "glimmerbox/app/shell.h"

namespace {

class ProbedPages final : public glimmerbox::app::AssetSource {
 public:
  ProbedPages(std::shared_ptr<const glimmerbox::app::AssetSource> pages, std::string port)
      : pages_(std::move(pages)), script_("window.__GLIMMERBOX_ENGINE_PORT__ = " + port + ";\n" + kProbe) {}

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
  static constexpr const char* kProbe = R"(
const timer = setInterval(() => {
  const img = document.querySelector("img.frame-media");
  if (!img || !img.complete || img.naturalWidth === 0) return;
  clearInterval(timer);
  requestAnimationFrame(() => window.glimmerbox.invoke("write_browser_log",
    { level: "info", message: "probe: timeline frame painted" }));
}, 5);
)";
  std::shared_ptr<const glimmerbox::app::AssetSource> pages_;
  std::string script_;
};

}  // namespace

int main(int argc, char** argv) {
  glimmerbox::app::DesktopMainHooks hooks;
  const char* port = std::getenv("GLIMMERBOX_BENCH_ENGINE_PORT");
  const std::string engine_port = port != nullptr && *port != '\0' ? port : "3030";
  hooks.wrap_pages = [engine_port](std::shared_ptr<glimmerbox::app::AssetSource> pages)
      -> std::shared_ptr<glimmerbox::app::AssetSource> { return std::make_shared<ProbedPages>(std::move(pages), engine_port); };
  return glimmerbox::app::run_desktop_app(std::vector<std::string>(argv, argv + argc), hooks);
}
