#include "glimmerbox/db/text_position.h"

#include "glimmerbox/base/json.h"
#include "glimmerbox/db/json_f32.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace glimmerbox::db {
namespace {

using nlohmann::ordered_json;

OcrTextBlock word(std::string text, std::string conf, std::string left, std::string top, std::string width,
                  std::string height) {
  OcrTextBlock out;
  out.text = std::move(text);
  out.conf = std::move(conf);
  out.left = std::move(left);
  out.top = std::move(top);
  out.width = std::move(width);
  out.height = std::move(height);
  return out;
}

TEST(TextPositionFromOcrWord, KeepsUsableWordsAndCountsUnreadableNumbersAsZero) {
  struct Case {
    const char* name;
    OcrTextBlock word;
    std::optional<TextPosition> expected;
  };
  const std::vector<Case> cases = {
      {"all fields read", word("hello", "96.5", "10", "20", "30", "40"), TextPosition{"hello", 96.5F, {10, 20, 30, 40}}},
      {"confidence minus one", word("hello", "-1", "10", "20", "30", "40"), std::nullopt},
      {"confidence zero passes", word("hello", "0", "10", "20", "30", "40"), TextPosition{"hello", 0, {10, 20, 30, 40}}},
      {"confidence not a number", word("hello", "high", "10", "20", "30", "40"),
       TextPosition{"hello", 0, {10, 20, 30, 40}}},
      {"confidence missing", word("hello", "", "10", "20", "30", "40"), TextPosition{"hello", 0, {10, 20, 30, 40}}},
      {"confidence with blanks does not read", word("hello", " 7", "10", "20", "30", "40"),
       TextPosition{"hello", 0, {10, 20, 30, 40}}},
      {"leading plus and exponent read", word("hello", "+5", "1e1", "20", "30", "40"),
       TextPosition{"hello", 5, {10, 20, 30, 40}}},
      // NaN and infinities would be written as JSON null in a number field.
      {"NaN confidence counts as zero", word("hello", "NaN", "10", "20", "30", "40"),
       TextPosition{"hello", 0, {10, 20, 30, 40}}},
      {"infinite width counts as zero", word("hello", "90", "10", "20", "inf", "40"), std::nullopt},
      {"text only spaces", word("   ", "90", "10", "20", "30", "40"), std::nullopt},
      {"text only Unicode spaces", word("\u00A0\u3000", "90", "10", "20", "30", "40"), std::nullopt},
      {"text keeps its spaces", word("  hi  ", "90", "10", "20", "30", "40"),
       TextPosition{"  hi  ", 90, {10, 20, 30, 40}}},
      {"width zero", word("hello", "90", "10", "20", "0", "40"), std::nullopt},
      {"width negative", word("hello", "90", "10", "20", "-3", "40"), std::nullopt},
      {"height does not parse", word("hello", "90", "10", "20", "30", "tall"), std::nullopt},
      {"left does not parse", word("hello", "90", "left", "20", "30", "40"), TextPosition{"hello", 90, {0, 20, 30, 40}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_position_from_ocr_word(c.word), c.expected) << c.name;
  }
}

std::optional<TextPosition> from_node(const char* node_json, std::string_view query) {
  const std::string lower = lowercase_text(query);
  const std::vector<std::string> words = split_white_space(lower);
  return text_position_from_ax_node(ordered_json::parse(node_json), lower, words);
}

TEST(TextPositionFromAxNode, MatchesByQueryOrAnyWordAndNeedsUsableBounds) {
  struct Case {
    const char* name;
    const char* node;
    const char* query;
    std::optional<TextPosition> expected;
  };
  const TextPosition save{"Save File", 1, {1, 2, 3, 4}};
  const char* const kSaveNode = R"({"text":"Save File","bounds":{"left":1,"top":2,"width":3,"height":4}})";
  const std::vector<Case> cases = {
      {"first word of a capitalised label", kSaveNode, "save", save},
      {"query in upper case", kSaveNode, "SAVE FILE", save},
      {"second query word missing still matches through the first", kSaveNode, "save document", save},
      {"no word in the label", kSaveNode, "document", std::nullopt},
      {"empty query matches", kSaveNode, "", save},
      {"float bounds, extra keys ignored",
       R"({"role":"button","text":"Save","bounds":{"left":0.5,"top":0.25,"width":0.125,"height":2.5,"z":1}})",
       "save", TextPosition{"Save", 1, {0.5F, 0.25F, 0.125F, 2.5F}}},
      {"width 0.001 is too thin", R"({"text":"a","bounds":{"left":0,"top":0,"width":0.001,"height":1}})", "a",
       std::nullopt},
      {"width 0.0011 is enough", R"({"text":"a","bounds":{"left":0,"top":0,"width":0.0011,"height":1}})", "a",
       TextPosition{"a", 1, {0, 0, 0.0011F, 1}}},
      {"height 0.001 is too thin", R"({"text":"a","bounds":{"left":0,"top":0,"width":1,"height":0.001}})", "a",
       std::nullopt},
      {"bounds without height", R"({"text":"a","bounds":{"left":0,"top":0,"width":1}})", "a", std::nullopt},
      {"left is a string", R"({"text":"a","bounds":{"left":"0","top":0,"width":1,"height":1}})", "a", std::nullopt},
      {"bounds as an array", R"({"text":"a","bounds":[0,0,1,1]})", "a", std::nullopt},
      {"no bounds", R"({"text":"a"})", "a", std::nullopt},
      {"text blank", R"({"text":" \t","bounds":{"left":0,"top":0,"width":1,"height":1}})", "", std::nullopt},
      {"text not a string", R"({"text":5,"bounds":{"left":0,"top":0,"width":1,"height":1}})", "", std::nullopt},
      {"node not an object", R"(["a"])", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_node(c.node, c.query), c.expected) << c.name;
  }
}

std::string node(const char* text, float width, float height) {
  ordered_json json = {{"role", "text"},
                       {"text", text},
                       {"depth", 1},
                       {"bounds", {{"left", 0}, {"top", 0}, {"width", width}, {"height", height}}}};
  return json.dump();
}

std::vector<std::string> texts_and_areas(const std::vector<TextPosition>& positions) {
  std::vector<std::string> out;
  for (const TextPosition& p : positions) {
    out.push_back(p.text + "@" + std::to_string(static_cast<int>(p.bounds.width * p.bounds.height)));
  }
  return out;
}

TEST(FindTextPositionsInAxTree, SortsByAreaAndDropsNeighboursWithTheSameText) {
  const std::string small = node("Inbox", 1, 1);
  const std::string medium = node("Inbox folder", 2, 2);
  const std::string large = node("Inbox", 3, 3);
  const std::string other = node("Outbox", 5, 5);

  // Same text twice: only the larger stays.
  EXPECT_EQ(texts_and_areas(find_text_positions_in_ax_tree("[" + small + "," + large + "]", "inbox")),
            (std::vector<std::string>{"Inbox@9"}));
  // A different text between them after sorting keeps all three, largest first; the node that
  // does not match is left out.
  EXPECT_EQ(texts_and_areas(find_text_positions_in_ax_tree(
                "[" + small + "," + other + "," + medium + "," + large + "]", "Inbox")),
            (std::vector<std::string>{"Inbox@9", "Inbox folder@4", "Inbox@1"}));
}

TEST(FindTextPositionsInAxTree, KeepsTreeOrderAmongEqualAreasAndSkipsUnusableNodes) {
  const std::string tree = "[" + node("beta", 2, 3) + R"(,7,"x",null,{"text":"alpha"},)" + node("alpha", 3, 2) +
                           "," + node("gamma", 1, 6) + "]";
  EXPECT_EQ(texts_and_areas(find_text_positions_in_ax_tree(tree, "")),
            (std::vector<std::string>{"beta@6", "alpha@6", "gamma@6"}));
}

TEST(FindTextPositionsInAxTree, TextThatIsNotAJsonArrayGivesNothing) {
  for (const char* tree : {R"({"text":"a","bounds":{"left":0,"top":0,"width":1,"height":1}})", "not json", "",
                           "[", R"("[]")"}) {
    EXPECT_TRUE(find_text_positions_in_ax_tree(tree, "a").empty()) << tree;
  }
}

TEST(UnicodeText, LowerCasesBeyondAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"ÜBER Straße", "über straße"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"ΟΔΟΣ", "οδος"},             // final sigma
      {"ΟΔΟΣ ΣΟΦΙΑΣ", "οδος σοφιας"},  // medial, then final
      {"Σ", "σ"},                     // alone: not at the end of a word
      {"İstanbul", "i\u0307stanbul"},
      {"ПРИВЕТ", "привет"},
      {"already lower 123", "already lower 123"},
      {"bad \xFF byte", "bad \xFF byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(lowercase_text(c.in), c.out) << c.in;
}

TEST(UnicodeText, SplitsAndTrimsAtUnicodeWhiteSpace) {
  EXPECT_EQ(split_white_space("  save\u00A0the\tfile\u3000now  "),
            (std::vector<std::string>{"save", "the", "file", "now"}));
  EXPECT_TRUE(split_white_space(" \u2003 ").empty());
  EXPECT_EQ(trim_white_space("\u2028 a b \u00A0"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
}

TEST(TextPositionJson, WritesThirtyTwoBitFloatsInTheirShortestForm) {
  const TextPosition position{"Hi", 0.9F, {0.1F, 0.2F, 10.5F, 3.3F}};
  EXPECT_EQ(base::dump_json(base::write_json(position)),
            R"({"text":"Hi","confidence":0.9,"bounds":{"left":0.1,"top":0.2,"width":10.5,"height":3.3}})");
  EXPECT_EQ(base::dump_json(widen_f32_numbers(base::write_json(position))),
            R"({"text":"Hi","confidence":0.8999999761581421,"bounds":{"left":0.10000000149011612,)"
            R"("top":0.20000000298023224,"width":10.5,"height":3.299999952316284}})");
}

}  // namespace
}  // namespace glimmerbox::db
