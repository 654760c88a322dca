#pragma once
// The application's pages with a test's probe script added to the head of every HTML page. The
// probe is a file of app:// like the pages' own scripts, so the content security policy stays as
// the application sends it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "glimmerbox/app/shell.h"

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

}  // namespace glimmerbox::app::integration
