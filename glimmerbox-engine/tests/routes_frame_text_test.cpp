// The frame text, context, metadata and next-valid routes through the real router on a
// migrated database: what each answer holds for frames with OCR words, accessibility trees,
// link nodes and media files present or gone. Requests whose exact text is compared ask for
// UTC ("timezone=utc"), so the local-time layer leaves the answer as the handler wrote it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "glimmerbox/test/route_fixture.h"

#include "glimmerbox/base/json.h"

namespace glimmerbox::engine::routes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FrameTextRoutesTest : public test::RouteTest {
 protected:
  void set_ocr(std::int64_t frame_id, const json& words) {
    exec("INSERT INTO ocr_text (frame_id, text, text_json) VALUES (" + std::to_string(frame_id) + ", '', '" +
         words.dump() + "')");
  }
  void set_accessibility(std::int64_t frame_id, const std::optional<std::string>& text,
                         const std::optional<std::string>& tree) {
    auto quoted = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
    exec("UPDATE frames SET accessibility_text = " + quoted(text) + ", accessibility_tree_json = " + quoted(tree) +
         " WHERE id = " + std::to_string(frame_id));
  }
  static json word(const std::string& text, const std::string& left) {
    return {{"text", text}, {"conf", "91.5"}, {"left", left}, {"top", "20"}, {"width", "30"}, {"height", "12"}};
  }
  static json node(const std::string& role, const json& text, json bounds) {
    json n = {{"role", role}, {"text", text}, {"depth", 1}};
    if (!bounds.is_null()) n["bounds"] = std::move(bounds);
    return n;
  }
  static json box(double l, double t, double w, double h) {
    return {{"left", l}, {"top", t}, {"width", w}, {"height", h}};
  }
  json texts_of(const json& positions) {
    json out = json::array();
    for (const auto& p : positions) out.push_back(p["text"]);
    return out;
  }
  void touch(const fs::path& path) { std::ofstream(path) << "x"; }
};

TEST_F(FrameTextRoutesTest, OcrWordsComeFirstThenTheLinkNodesWhoseTextIsAWebAddress) {
  const auto id = add_frame("2025-03-01T10:00:00+00:00");
  set_ocr(id, json::array({word("hello", "10"), word("world", "50")}));
  json no_left = box(0, 0.2, 0.1, 0.1);
  no_left.erase("left");
  json no_height = box(0.1, 0.2, 0.1, 0.1);
  no_height.erase("height");
  const json tree = json::array({
      node("AXLink", "https://example.com/a", box(0.1, 0.2, 0.3, 0.05)),
      node("Hyperlink", "  www.example.org  ", no_left),                  // trimmed for the test, kept as stored
      node("button", "https://example.com/b", box(0.1, 0.2, 0.3, 0.05)),  // not a link
      node("link", "https://example.com/c", no_height),                   // no height: skipped
      node("link", "https://example.com/d", box(0.1, 0.2, 0, 0.05)),      // zero width: skipped
      node("link", "plain words", box(0.1, 0.2, 0.3, 0.05)),              // not an address
  });
  set_accessibility(id, std::nullopt, tree.dump());

  for (const std::string route : {"text", "ocr"}) {
    auto response = call("GET", "/frames/" + std::to_string(id) + "/" + route);
    ASSERT_EQ(response.status, 200u) << response.body;
    const json body = json_of(response);
    EXPECT_EQ(body["frame_id"], id);
    const json& positions = body["text_positions"];
    EXPECT_EQ(texts_of(positions), json({"hello", "world", "https://example.com/a", "  www.example.org  "}));
    EXPECT_FLOAT_EQ(positions[0]["confidence"].get<float>(), 91.5F);
    EXPECT_EQ(positions[2]["confidence"], 1.0);
    EXPECT_EQ(positions[3]["bounds"]["left"], -1.0);
  }
}

TEST_F(FrameTextRoutesTest, WithoutOcrOrLinksTheAccessibilityTextNodesAnswerFilteredByTheQuery) {
  const auto id = add_frame("2025-03-01T10:00:00+00:00");
  const json tree = json::array({
      node("AXStaticText", "Quarterly report", box(0, 0, 0.2, 0.1)),  // area 0.02
      node("AXStaticText", "budget", box(0, 0, 0.5, 0.5)),            // area 0.25
      node("AXStaticText", "budget", box(0, 0, 0.4, 0.5)),            // area 0.2, same text next: dropped
      node("AXStaticText", "report budget", box(0, 0, 0.3, 0.3)),     // area 0.09
      node("AXStaticText", "tiny report", box(0, 0, 0.0005, 0.5)),    // only without a query
      node("AXStaticText", "   ", box(0, 0, 0.5, 0.5)),               // blank: never
      node("AXGroup", "unbounded", nullptr),
  });
  set_accessibility(id, std::nullopt, tree.dump());
  const std::string base = "/frames/" + std::to_string(id) + "/text";

  EXPECT_EQ(texts_of(json_of(call("GET", base))["text_positions"]),
            json({"Quarterly report", "budget", "budget", "report budget", "tiny report"}));
  // Two words: either matches; largest box first, the adjacent repeat removed.
  EXPECT_EQ(texts_of(json_of(call("GET", base + "?query=Report+BUDGET"))["text_positions"]),
            json({"budget", "report budget", "Quarterly report"}));
  // A present, empty query matches every node with text and a box above 0.001 (the tiny one
  // is out), and the repeat is dropped again.
  EXPECT_EQ(texts_of(json_of(call("GET", base + "?query="))["text_positions"]),
            json({"budget", "report budget", "Quarterly report"}));
}

TEST_F(FrameTextRoutesTest, UnknownBrokenAndRefusedFrames) {
  EXPECT_EQ(json_of(call("GET", "/frames/999/text")), json({{"frame_id", 999}, {"text_positions", json::array()}}));
  const auto id = add_frame("2025-03-01T10:00:00+00:00");
  set_ocr(id, json::array({word("kept", "10")}));
  set_accessibility(id, "text", "{not json");
  EXPECT_EQ(texts_of(json_of(call("GET", "/frames/" + std::to_string(id) + "/text"))["text_positions"]),
            json({"kept"}));

  auto refused = call("GET", "/frames/abc/text");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(refused.body.starts_with("Invalid URL: ")) << refused.body;
  EXPECT_EQ(call("GET", "/frames/1/text?query=a&query=b").status, 400u);
}

TEST_F(FrameTextRoutesTest, ContextFromTheAccessibilityTree) {
  const auto id = add_frame("2025-03-01T10:00:00+00:00");
  json with_props = node("AXCheckBox", "Remember me", box(1, 2, 3, 4));
  with_props["is_enabled"] = false;
  with_props["value"] = nullptr;
  with_props["automation_id"] = "remember";
  with_props["unknown_key"] = "dropped";
  json null_only = node("AXTextField", "Name", nullptr);
  null_only["value"] = nullptr;
  json bad_depth = node("AXRow", "row", nullptr);
  bad_depth["depth"] = -1;
  json float_depth = node("AXRow", "row2", nullptr);
  float_depth["depth"] = 2.5;
  json no_height = box(0.1, 0.2, 0.3, 0.4);
  no_height.erase("height");
  const json tree = json::array({
      with_props,
      null_only,
      bad_depth,
      float_depth,
      node("AXStaticText", "", nullptr),
      node("AXStaticText", 42, nullptr),
      json{{"role", "AXStaticText"}},
      node("AXStaticText", " ", nullptr),
      node("AXGroup", "g", no_height),
      node("AXLink", "https://example.com/page", nullptr),
      node("AXLink", "https://example.com/page", nullptr),
      node("hyperlink", " https://example.com/more and words", nullptr),
  });
  set_accessibility(id,
                    "See https://example.com/page, (https://example.com/paren and "
                    "https://ab.cd), http://a.b http://ab.c \"https://example.com/q\"",
                    tree.dump());

  auto response = call("GET", "/frames/" + std::to_string(id) + "/context?timezone=utc");
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_TRUE(response.body.find(R"({"role":"AXCheckBox","text":"Remember me","depth":1,"bounds":{"left":1.0,)"
                                 R"("top":2.0,"width":3.0,"height":4.0},"properties":{"automation_id":"remember",)"
                                 R"("is_enabled":false}})") != std::string::npos)
      << response.body;
  const json body = json_of(response);
  EXPECT_EQ(body["text_source"], "accessibility");
  EXPECT_EQ(body["text"].get<std::string>().substr(0, 3), "See");
  json texts = json::array();
  for (const auto& n : body["nodes"]) texts.push_back(n["text"]);
  EXPECT_EQ(texts, json({"Remember me", "Name", "row", "row2", " ", "g", "https://example.com/page",
                         "https://example.com/page", " https://example.com/more and words"}));
  EXPECT_FALSE(body["nodes"][1].contains("properties"));
  EXPECT_EQ(body["nodes"][2]["depth"], 0);
  EXPECT_EQ(body["nodes"][3]["depth"], 0);
  EXPECT_FALSE(body["nodes"][5].contains("bounds"));
  // Link nodes first (duplicates kept), then new addresses of the text: the parenthesised one
  // is refused, 10 bytes is too short, 11 is enough, quotes and closing punctuation are cut.
  EXPECT_EQ(body["urls"], json({"https://example.com/page", "https://example.com/page", "https://example.com/more",
                                "https://ab.cd", "http://ab.c", "https://example.com/q"}));
}

TEST_F(FrameTextRoutesTest, ContextPathsForPartialBrokenAndMissingData) {
  const auto text_only = add_frame("2025-03-01T10:00:00+00:00");
  set_accessibility(text_only, "visit https://example.com/x", std::nullopt);
  EXPECT_EQ(json_of(call("GET", "/frames/" + std::to_string(text_only) + "/context")),
            json({{"frame_id", text_only},
                  {"text", "visit https://example.com/x"},
                  {"nodes", json::array()},
                  {"urls", {"https://example.com/x"}},
                  {"text_source", "accessibility"}}));

  const auto tree_only = add_frame("2025-03-01T10:00:01+00:00");
  set_accessibility(tree_only, std::nullopt, json::array({node("AXStaticText", "a", nullptr)}).dump());
  const json tree_body = json_of(call("GET", "/frames/" + std::to_string(tree_only) + "/context"));
  EXPECT_TRUE(tree_body["text"].is_null());
  EXPECT_EQ(tree_body["text_source"], "accessibility");

  const auto broken = add_frame("2025-03-01T10:00:02+00:00");
  set_accessibility(broken, "at https://example.com/y", "[oops");
  const json broken_body = json_of(call("GET", "/frames/" + std::to_string(broken) + "/context"));
  EXPECT_EQ(broken_body["nodes"], json::array());
  EXPECT_EQ(broken_body["urls"], json({"https://example.com/y"}));

  const auto ocr_only = add_frame("2025-03-01T10:00:03+00:00");
  set_ocr(ocr_only, json::array({word("first", "1"), word("https://example.com/z", "2")}));
  EXPECT_EQ(json_of(call("GET", "/frames/" + std::to_string(ocr_only) + "/context")),
            json({{"frame_id", ocr_only},
                  {"text", "first\nhttps://example.com/z"},
                  {"nodes", json::array()},
                  {"urls", {"https://example.com/z"}},
                  {"text_source", "ocr"}}));

  EXPECT_EQ(json_of(call("GET", "/frames/4242/context")), json({{"frame_id", 4242},
                                                                {"text", nullptr},
                                                                {"nodes", json::array()},
                                                                {"urls", json::array()},
                                                                {"text_source", "ocr"}}));
}

TEST_F(FrameTextRoutesTest, MetadataAnswersTheCaptureTime) {
  const auto id = add_frame("2025-03-01T10:00:00.250+00:00");
  auto response = call("GET", "/frames/" + std::to_string(id) + "/metadata?timezone=utc");
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"frame_id":)" + std::to_string(id) + R"(,"timestamp":"2025-03-01T10:00:00.250Z"})");
  auto missing = call("GET", "/frames/777/metadata");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"Frame not found","frame_id":777})");
}

TEST_F(FrameTextRoutesTest, NextValidSkipsFramesWhoseMediaIsGone) {
  const fs::path present = data_dir() / "present.jpg";
  touch(present);
  const fs::path outside = fs::temp_directory_path() / ("gb-outside-" + std::to_string(::getpid()) + ".jpg");
  touch(outside);
  const auto origin = add_frame("2025-03-01T10:00:00+00:00", "A", (data_dir() / "origin.jpg").string());
  add_frame("2025-03-01T10:00:01+00:00", "A", (data_dir() / "gone.jpg").string());
  add_frame("2025-03-01T10:00:02+00:00", "A", "cloud://bucket/frame.jpg");
  add_frame("2025-03-01T10:00:03+00:00", "A", outside.string());  // outside the data folder: never looked at
  const auto found = add_frame("2025-03-01T10:00:04+00:00", "A", present.string());
  const std::string from = "/frames/next-valid?timezone=utc&frame_id=" + std::to_string(origin);

  EXPECT_EQ(call("GET", from).body, R"({"frame_id":)" + std::to_string(found) +
                                        R"(,"timestamp":"2025-03-01T10:00:04Z","skipped_count":3})");
  auto short_walk = call("GET", from + "&limit=3");
  EXPECT_EQ(short_walk.status, 404u);
  EXPECT_EQ(short_walk.body,
            R"({"checked_count":3,"error":"No valid frames found","frame_id":)" + std::to_string(origin) + "}");
  // "Backward" in any case steps to older frames; any other word steps forward.
  const std::string back = "/frames/next-valid?frame_id=" + std::to_string(found + 1);
  EXPECT_EQ(json_of(call("GET", back + "&direction=BackWard"))["frame_id"], found);
  EXPECT_EQ(
      json_of(call("GET", "/frames/next-valid?frame_id=" + std::to_string(origin) + "&direction=back"))["frame_id"],
      found);
  auto newest = call("GET", "/frames/next-valid?frame_id=" + std::to_string(found));
  EXPECT_EQ(json_of(newest)["checked_count"], 0);
  EXPECT_EQ(call("GET", "/frames/next-valid?direction=forward").status, 400u);
  fs::remove(outside);
}

}  // namespace
}  // namespace glimmerbox::engine::routes
