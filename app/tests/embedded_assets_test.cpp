// The packed page table: the page-request fallbacks, a broken stream, the stock brotli tool
// restoring an entry byte for byte, and the packer refusing pages that name an asset it lacks.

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

// The packer is the build's check that every picture a page names is there: a page naming a
// file the folder lacks, or building a picture's name while it runs, fails the build with both
// named; addresses, engine routes and names that are there pass.
TEST(EmbeddedAssets, ThePackerRefusesPagesThatNameAnAssetItLacks) {
  test::TempDir dir("gb-pack");
  const auto write = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir.path() / "pages" / name).parent_path());
    std::ofstream(dir.path() / "pages" / name) << text;
  };
  write("logo.png", "png");
  write("index.html", R"(<img src="/logo.png"><a href="https://example.test/x.png">x</a><link href="//cdn.test/a.svg">)");
  write("assets/page.js", R"(fetch(`/frames/${id}`);const u="/v1/models";const l="/logo.png";)");
  write("assets/page.css", ".a{background:url(/logo.png)}");
  const auto pack = [&] {
    auto out = base::run_process(base::ProcessOptions{.program = GLIMMERBOX_PACK_ASSETS_TOOL,
                                                      .args = {(dir.path() / "pages").string(), (dir.path() / "out.cpp").string(), "f"},
                                                      .stdout_mode = base::OutputMode::kPipe,
                                                      .stderr_mode = base::OutputMode::kPipe},
                                 std::chrono::seconds(60));
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : base::ProcessOutput{};
  };
  const base::ProcessOutput packed = pack();
  EXPECT_TRUE(packed.status.success()) << packed.err;

  write("assets/tiles.js", R"(const a={src:`/images/${name}.png`};const b="/favicon.png";)");
  write("assets/more.css", ".b{background:url(/missing.svg)}");
  std::filesystem::remove(dir.path() / "out.cpp");
  const base::ProcessOutput refused = pack();
  EXPECT_FALSE(refused.status.success());
  for (const char* said : {"/assets/tiles.js names /favicon.png", "/assets/tiles.js names /images/${name}.png (built at run time)",
                           "/assets/more.css names /missing.svg"}) {
    EXPECT_NE(refused.err.find(said), std::string::npos) << said << " in: " << refused.err;
  }
  EXPECT_EQ(refused.err.find("/logo.png"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.cpp")) << "a table was written for pages that lack a picture";
}

}  // namespace
}  // namespace glimmerbox::app
