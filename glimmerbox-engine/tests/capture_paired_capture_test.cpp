// Paired capture: when OCR runs, which text and source a frame is stored with, redaction of
// every stored copy of the text, and what is left on disk when a step fails.

#include "glimmerbox/engine/capture/paired_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "glimmerbox/a11y/tree_walker.h"
#include "glimmerbox/screen/fake_platform.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::engine::capture {
namespace {

using screen::testing::FakeOcrEngine;

db::AxNode node(std::string role, std::string text) {
  db::AxNode n;
  n.role = std::move(role);
  n.text = std::move(text);
  return n;
}

// A tree whose node texts are exactly `texts` (roles all "Text" unless given).
a11y::TreeSnapshot tree_of(std::vector<db::AxNode> nodes, std::string app = "editor") {
  a11y::TreeSnapshot t;
  t.app_name = std::move(app);
  t.window_name = "Notes";
  for (const auto& n : nodes) {
    if (!t.text.empty()) t.text += "\n";
    t.text += n.text;
  }
  t.nodes = std::move(nodes);
  t.content_hash = a11y::text_content_hash(t.text);
  t.simhash = a11y::text_simhash(t.text);
  return t;
}

const std::string kRich(120, 'r');  // 120 bytes of node text: not thin

class PairedCaptureTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    ocr_ = std::make_shared<FakeOcrEngine>();
    ocr_->set_result(screen::OcrOutput{"ocr words", R"([{"text":"ocr words","left":"0.1"}])", 0.9});
  }

  PairedCaptureContext context(std::optional<std::string> app = "editor") {
    PairedCaptureContext c;
    c.app_name = std::move(app);
    c.window_name = "Notes";
    c.device_name = "monitor_1";
    c.capture_trigger = "click";
    c.db = db_;
    c.snapshot_writer = std::make_shared<screen::SnapshotWriter>(dir_ / "data");
    c.image = std::make_shared<screen::RgbaImage>(64, 32, 200, 200, 200);
    c.ocr = ocr_;
    c.monitor_id = 1;
    c.captured_at = base::now_utc();
    return c;
  }

  base::Result<PairedCaptureResult> run(PairedCaptureContext c, std::optional<a11y::TreeSnapshot> tree,
                                        PairedCaptureTimings* timings = nullptr) {
    return runtime_.block_on(paired_capture(std::move(c), std::move(tree), timings));
  }

  std::string frame_column(std::int64_t id, const std::string& column) {
    return scalar("SELECT " + column + " FROM frames WHERE id = " + std::to_string(id));
  }
  std::string ocr_rows(std::int64_t id) {
    return scalar("SELECT COUNT(*) FROM ocr_text WHERE frame_id = " + std::to_string(id));
  }

  std::shared_ptr<FakeOcrEngine> ocr_;
};

TEST_F(PairedCaptureTest, TextSourceAndOcrDecisions) {
  struct Case {
    const char* name;
    std::optional<std::string> app;
    std::optional<a11y::TreeSnapshot> tree;
    std::string ocr_text;
    bool ocr_runs;
    const char* source;  // "NULL" when none
    const char* stored_text;
    const char* full_text;
    bool hash_kept;
  };
  const a11y::TreeSnapshot rich = tree_of({node("Text", kRich)});
  const a11y::TreeSnapshot thin = tree_of({node("Text", std::string(99, 't'))});
  const std::vector<Case> cases = {
      // A terminal draws its own text: OCR always, the tree is not used at all.
      {"terminal", "Windows Terminal", rich, "ocr words", true, "ocr", "ocr words", "ocr words", false},
      // Substring matching is literal: "warp" inside a name counts.
      {"warp_substring", "warpdrive", rich, "ocr words", true, "ocr", "ocr words", "ocr words", false},
      {"rich_tree", "editor", rich, "ocr words", false, "accessibility", kRich.c_str(), kRich.c_str(), true},
      {"thin_tree_with_ocr", "editor", thin, "ocr words", true, "hybrid", thin.text.c_str(), nullptr, true},
      {"thin_tree_without_ocr", "editor", thin, "", true, "accessibility", thin.text.c_str(), thin.text.c_str(), true},
      {"no_tree", "editor", std::nullopt, "ocr words", true, "ocr", "ocr words", "ocr words", false},
      {"nothing_at_all", std::nullopt, std::nullopt, "", true, "NULL", "NULL", "NULL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ocr_->set_result(screen::OcrOutput{c.ocr_text, c.ocr_text.empty() ? "[]" : R"([{"text":"ocr words"}])", 0.9});
    const int calls_before = ocr_->calls();
    auto result = run(context(c.app), c.tree);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(ocr_->calls() - calls_before, c.ocr_runs ? 1 : 0);
    const std::int64_t id = result->frame_id;
    EXPECT_EQ(frame_column(id, "text_source"), c.source);
    EXPECT_EQ(frame_column(id, "accessibility_text"), c.stored_text);
    const std::string full = c.full_text ? c.full_text : thin.text + "\nocr words";
    EXPECT_EQ(frame_column(id, "full_text"), full);
    EXPECT_EQ(ocr_rows(id), c.ocr_text.empty() || !c.ocr_runs ? "0" : "1");
    EXPECT_EQ(result->content_hash.has_value(), c.hash_kept);
    EXPECT_EQ(frame_column(id, "content_hash") != "NULL", c.hash_kept);
    EXPECT_EQ(frame_column(id, "accessibility_tree_json") != "NULL", c.hash_kept);
    EXPECT_EQ(frame_column(id, "capture_trigger"), "click");
    EXPECT_EQ(frame_column(id, "snapshot_path"), result->snapshot_path);
    EXPECT_TRUE(std::filesystem::exists(result->snapshot_path));
    EXPECT_EQ(result->text_source.value_or("NULL"), c.source);
  }
}

TEST_F(PairedCaptureTest, ThinnessRules) {
  struct Case {
    const char* name;
    std::optional<std::string> window;
    std::optional<std::string> url;
    std::string app;
    std::vector<db::AxNode> nodes;
    bool thin;
  };
  const std::vector<db::AxNode> rich = {node("Text", kRich)};
  const std::vector<Case> cases = {
      {"canvas_title_any_case", "Design - FIGMA", std::nullopt, "browser", rich, true},
      {"canvas_url", "Doc", "https://docs.google.com/document/d/1", "browser", rich, true},
      {"meeting_app", "Call", std::nullopt, "Zoom Workplace", rich, true},
      {"below_100_bytes", "Doc", std::nullopt, "editor", {node("Text", std::string(99, 'x'))}, true},
      {"exactly_100_bytes", "Doc", std::nullopt, "editor", {node("Text", std::string(100, 'x'))}, false},
      // Chrome roles are not content: 29 % content is thin, exactly 30 % is not.
      {"chrome_heavy", "Doc", std::nullopt, "editor", {node("AXButton", std::string(71, 'b')), node("Text", std::string(29, 'c'))}, true},
      {"ratio_exactly_03", "Doc", std::nullopt, "editor", {node("AXButton", std::string(70, 'b')), node("Text", std::string(30, 'c'))}, false},
      // The walker's own role names are never chrome.
      {"button_is_content", "Doc", std::nullopt, "editor", {node("Button", std::string(100, 'b'))}, false},
      {"empty_nodes_skipped", "Doc", std::nullopt, "editor", {node("AXButton", ""), node("Text", std::string(100, 'c'))}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairedCaptureContext ctx = context(c.app);
    ctx.window_name = c.window;
    ctx.browser_url = c.url;
    EXPECT_EQ(a11y_content_is_thin(ctx, tree_of(c.nodes)), c.thin);
  }
  EXPECT_TRUE(is_terminal_app("Alacritty"));
  EXPECT_FALSE(is_terminal_app("Editor"));
}

TEST_F(PairedCaptureTest, RedactionReachesEveryStoredCopyOfTheText) {
  const std::string email = "alice@example.com";
  // Thin tree (hybrid), so OCR text and words are stored too.
  a11y::TreeSnapshot tree = tree_of({node("Text", "mail " + email)});
  const auto walked_hash = tree.content_hash;
  ocr_->set_result(screen::OcrOutput{"ocr " + email, R"([{"text":")" + email + R"(","left":"0.1"}])", 0.9});
  PairedCaptureContext ctx = context();
  ctx.use_pii_removal = true;
  auto result = run(ctx, tree);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const std::int64_t id = result->frame_id;
  for (const char* column : {"accessibility_text", "full_text", "accessibility_tree_json"}) {
    EXPECT_EQ(frame_column(id, column).find(email), std::string::npos) << column;
  }
  EXPECT_NE(frame_column(id, "full_text").find("[EMAIL]"), std::string::npos);
  EXPECT_EQ(scalar("SELECT instr(text, 'alice') FROM ocr_text WHERE frame_id = " + std::to_string(id)), "0");
  EXPECT_EQ(scalar("SELECT instr(text_json, 'alice') FROM ocr_text WHERE frame_id = " + std::to_string(id)), "0");
  ASSERT_TRUE(result->text.has_value());
  EXPECT_EQ(result->text->find(email), std::string::npos);
  // The hashes stay those of the walked text.
  EXPECT_EQ(result->content_hash, static_cast<std::int64_t>(walked_hash));

  // Word JSON that is not an array of text-valued objects is stored as it came.
  EXPECT_FALSE(redact_ocr_words_json("not json").has_value());
  EXPECT_FALSE(redact_ocr_words_json(R"([{"text":"a","conf":0.5}])").has_value());
  EXPECT_FALSE(redact_ocr_words_json(R"({"text":"a"})").has_value());
  auto redacted = redact_ocr_words_json(R"([{"text":")" + email + R"("},{"left":"0"}])");
  ASSERT_TRUE(redacted.has_value());
  EXPECT_EQ(redacted->find("alice"), std::string::npos);
}

TEST_F(PairedCaptureTest, FailedSnapshotStopsBeforeOcrAndWrite) {
  // The snapshot folder's place is taken by a file.
  std::ofstream(dir_ / "blocked") << "x";
  PairedCaptureContext ctx = context();
  ctx.snapshot_writer = std::make_shared<screen::SnapshotWriter>(dir_ / "blocked");
  auto result = run(ctx, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(ocr_->calls(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames"), "0");
}

TEST_F(PairedCaptureTest, FailedWriteRemovesTheSnapshot) {
  exec("DROP TABLE frames");
  PairedCaptureTimings timings;
  auto result = run(context(), tree_of({node("Text", kRich)}), &timings);
  ASSERT_FALSE(result.has_value());
  // No JPEG without its row: the dated folder holds no file.
  std::size_t files = 0;
  if (std::filesystem::exists(dir_ / "data")) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "data")) {
      files += entry.is_regular_file() ? 1 : 0;
    }
  }
  EXPECT_EQ(files, 0u);
  EXPECT_FALSE(timings.ocr_ran);
}

}  // namespace
}  // namespace glimmerbox::engine::capture
