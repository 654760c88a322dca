// The packed page table: the page-request fallbacks, a broken stream, and the stock brotli
// tool restoring an entry byte for byte.

#include <gtest/gtest.h>

#include <fstream>

#include "glimmerbox/app/embedded_assets.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

std::span<const glimmerbox::app::PackedAsset> glimmerbox_app_test_pages();

namespace glimmerbox::app {
namespace {

const std::filesystem::path kPagesDir = GLIMMERBOX_APP_TEST_PAGES_DIR;

TEST(EmbeddedAssets, PageRequestsFallBackToHtmlIndexAndTheRootPage) {
  PackedAssetSource source(glimmerbox_app_test_pages());
  struct Case {
    std::string request;
    std::string served;  // file of the fixture folder
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"", "index.html", "text/html"},
      {"/", "index.html", "text/html"},
      {"index", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"home", "home.html", "text/html"},
      {"home/", "home.html", "text/html"},
      {"/home.txt", "home.txt", "text/plain"},
      {"search?x=1#y", "index.html", "text/html"},
      {"home?x=1#y", "home.html", "text/html"},
      {"HOME", "index.html", "text/html"},       // case matters
      {"does-not-exist", "index.html", "text/html"},  // not the 404 page
      {"404", "404.html", "text/html"},
      {"docs", "docs/index.html", "text/html"},
      {"_next/static/app.js", "_next/static/app.js", "text/javascript"},
      {"a%20b.txt", "a b.txt", "text/plain"},
  };
  for (const Case& c : cases) {
    std::optional<Asset> asset = source.find(c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(asset->body, test::read_file(kPagesDir / c.served)) << c.request;
    EXPECT_EQ(asset->mime_type, c.mime) << c.request;
  }
}

TEST(EmbeddedAssets, ABrokenStreamIsMissingAndAnEmptyTableServesNothing) {
  const std::uint8_t garbage[] = {0x1b, 0x03, 0x00, 0xff, 0x12};
  EXPECT_FALSE(decompress_asset(PackedAsset{"/x", garbage, sizeof(garbage)}));
  // A valid stream cut short is missing too.
  const PackedAsset* index = PackedAssetSource(glimmerbox_app_test_pages()).entry("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(decompress_asset(PackedAsset{"/index.html", index->data, index->size - 1}));
  EXPECT_FALSE(PackedAssetSource({}).find("/"));
}

TEST(EmbeddedAssets, EveryEntryIsAStreamTheBrotliToolRestores) {
  GLIMMERBOX_REQUIRE_TOOL("brotli");
  test::TempDir dir;
  const auto table = glimmerbox_app_test_pages();
  ASSERT_EQ(table.size(), 7u);
  for (const PackedAsset& asset : table) {
    const std::filesystem::path packed = dir.path() / "entry.br";
    {
      std::ofstream out(packed, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(asset.data), static_cast<std::streamsize>(asset.size));
    }
    base::ProcessOptions options;
    options.program = "brotli";
    options.args = {"-d", "-c", packed.string()};
    auto run = base::run_process(options, std::chrono::seconds(30));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(base::check_success("brotli", *run)) << run->err;
    EXPECT_EQ(run->out, test::read_file(kPagesDir / asset.path.substr(1))) << asset.path;
  }
}

}  // namespace
}  // namespace glimmerbox::app
