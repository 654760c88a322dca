#pragma once
// The application's pages with a test's probe script added to the head of every HTML page. The
// probe is a file of app:// like the pages' own scripts, so the content security policy stays as
// the application sends it.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "glimmerbox/app/embedded_assets.h"
#include "glimmerbox/app/gtk_shell.h"
#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/test/xvfb_display.h"

std::span<const glimmerbox::app::PackedAsset> glimmerbox_app_pages();

namespace glimmerbox::app::integration {

class ProbedPages final : public AssetSource {
 public:
  ProbedPages(std::shared_ptr<const AssetSource> pages, std::string script)
      : pages_(std::move(pages)), script_(std::move(script)) {}

  std::optional<Asset> find(std::string_view path) const override {
    if (path == "/test-probe.js" || path == "test-probe.js") return Asset{.mime_type = "text/javascript", .body = script_};
    std::optional<Asset> asset = pages_->find(path);
    if (asset && asset->mime_type.starts_with("text/html")) {
      const std::size_t head = asset->body.find("<head>");
      if (head != std::string::npos) asset->body.insert(head + 6, "<script src=\"/test-probe.js\"></script>");
    }
    return asset;
  }

 private:
  std::shared_ptr<const AssetSource> pages_;
  std::string script_;
};

// A private display of `width` x `height` for this process's windows (off the accessibility
// bus), and a shell on it that serves the packed pages with `probe` added, as the application's
// windows show them: its content security policy, software rendering, the pictures under `media`.
struct ProbedShell {
  std::unique_ptr<test::XvfbDisplay> display;
  std::unique_ptr<Shell> shell;
};

inline base::Result<ProbedShell> start_probed_shell(int width, int height, std::string probe,
                                                    const std::filesystem::path& media) {
  auto display = test::XvfbDisplay::start({.width = width, .height = height});
  if (!display) return base::fail(display.error());
  ::setenv("DISPLAY", (*display)->display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto shell = make_gtk_shell({.assets = std::make_shared<ProbedPages>(std::make_shared<PackedAssetSource>(glimmerbox_app_pages()),
                                                                        std::move(probe)),
                               .ephemeral = true,
                               .software_rendering = true,
                               .media_roots = {media},
                               .content_security_policy = std::string(kPageContentSecurityPolicy)});
  if (!shell) return base::fail(shell.error());
  return ProbedShell{std::move(*display), std::move(*shell)};
}

}  // namespace glimmerbox::app::integration
