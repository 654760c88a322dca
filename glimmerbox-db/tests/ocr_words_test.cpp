#include "glimmerbox/db/ocr_words.h"

#include "glimmerbox/base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmerbox::db {
namespace {

TEST(ParseOcrWordsJson, ReadsObjectEntriesWithMissingKeysEmptyAndUnknownKeysIgnored) {
  const auto words = parse_ocr_words_json(R"( [
    {"level":"5","page_num":"1","block_num":"2","par_num":"3","line_num":"4","word_num":"6",
     "left":"10","top":"20","width":"30","height":"40","conf":"96.5","text":"hello","extra":7},
    {"text":"no conf"}
  ] )");
  ASSERT_TRUE(words) << words.error().message;
  ASSERT_EQ(words->size(), 2U);
  OcrTextBlock first;
  first.level = "5";
  first.page_num = "1";
  first.block_num = "2";
  first.par_num = "3";
  first.line_num = "4";
  first.word_num = "6";
  first.left = "10";
  first.top = "20";
  first.width = "30";
  first.height = "40";
  first.conf = "96.5";
  first.text = "hello";
  EXPECT_EQ((*words)[0], first);
  OcrTextBlock second;
  second.text = "no conf";
  EXPECT_EQ((*words)[1], second);
}

TEST(ParseOcrWordsJson, ReadsArrayEntriesByDeclarationOrderAndShortArraysLeaveTheRestEmpty) {
  const auto words = parse_ocr_words_json(
      R"([["b","c","p","l","h","lv","t","pa","tp","w","wd","ln"], ["2","88.5"]])");
  ASSERT_TRUE(words) << words.error().message;
  ASSERT_EQ(words->size(), 2U);
  const OcrTextBlock& full = (*words)[0];
  EXPECT_EQ(full.block_num, "b");
  EXPECT_EQ(full.conf, "c");
  EXPECT_EQ(full.page_num, "p");
  EXPECT_EQ(full.left, "l");
  EXPECT_EQ(full.height, "h");
  EXPECT_EQ(full.level, "lv");
  EXPECT_EQ(full.text, "t");
  EXPECT_EQ(full.par_num, "pa");
  EXPECT_EQ(full.top, "tp");
  EXPECT_EQ(full.word_num, "w");
  EXPECT_EQ(full.width, "wd");
  EXPECT_EQ(full.line_num, "ln");
  OcrTextBlock short_entry;
  short_entry.block_num = "2";
  short_entry.conf = "88.5";
  EXPECT_EQ((*words)[1], short_entry);
}

TEST(ParseOcrWordsJson, RefusesTheWholeDocumentOnAnyBadValue) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"([{"text":"a","conf":96.5}])", "[0].conf: invalid type: floating point `96.5`, expected a string at line 1 column 24"},
      {R"([{"text":null}])", "[0].text: invalid type: null, expected a string at line 1 column 13"},
      {R"([{"text":"a"},{"level":true}])", "[1].level: invalid type: boolean `true`, expected a string at line 1 column 27"},
      {R"([{"text":["a"]}])", "[0].text: invalid type: sequence, expected a string at line 1 column 9"},
      {R"([["a", 1]])", "[0][1]: invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"([{"text":"a","text":"b"}])", "duplicate field `text` at line 1 column 19"},
      {R"(["word"])", "[0]: invalid type: string \"word\", expected struct OcrTextBlock at line 1 column 7"},
      {R"({"text":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([] x)", "trailing characters at line 1 column 4"},
      {R"([["1","2","3","4","5","6","7","8","9","10","11","12","13"]])", "invalid length 13, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    const auto words = parse_ocr_words_json(c.text);
    ASSERT_FALSE(words) << c.text;
    EXPECT_EQ(words.error().code, base::ErrorCode::kInvalidInput) << c.text;
    EXPECT_EQ(words.error().message, c.message) << c.text;
  }
}

TEST(OcrTextBlockJson, WritesTheObjectFormInDeclarationOrder) {
  OcrTextBlock word;
  word.text = "hi";
  word.conf = "90";
  EXPECT_EQ(base::dump_json(base::write_json(word)),
            R"({"block_num":"","conf":"90","page_num":"","left":"","height":"","level":"","text":"hi",)"
            R"("par_num":"","top":"","word_num":"","width":"","line_num":""})");
  // What is written reads back.
  const auto again = parse_ocr_words_json("[" + base::dump_json(base::write_json(word)) + "]");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, std::vector<OcrTextBlock>{word});
}

}  // namespace
}  // namespace glimmerbox::db
