#include "glimmerbox/core/language.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/core/language_json.h"

namespace glimmerbox::core {
namespace {

TEST(Language, TableIsComplete) {
  ASSERT_EQ(Language::all().size(), 76u);
  std::set<std::string_view> codes;
  std::set<std::string_view> names;
  for (const Language language : Language::all()) {
    codes.insert(language.code());
    names.insert(language.name());
    EXPECT_EQ(language.code().size(), 2u) << language.name();
    EXPECT_GE(language.name().size(), 3u) << language.code();
    // Every name and code reads back as its own language.
    EXPECT_EQ(Language::from_str(language.name()).value(), language);
    EXPECT_EQ(Language::from_str(language.code()).value(), language);
  }
  EXPECT_EQ(codes.size(), 76u);
  EXPECT_EQ(names.size(), 76u);
  EXPECT_EQ(Language::all().front(), Language::kEnglish);
  EXPECT_EQ(Language::all().back(), Language::kJavanese);
  EXPECT_EQ(Language(Language::kJavanese).code(), "jw");
}

TEST(Language, FromStr) {
  struct Case {
    std::string text;
    Language expected;
  };
  const std::vector<Case> accepted = {
      {"EN", Language::kEnglish},       {"En", Language::kEnglish},      {"en", Language::kEnglish},
      {"English", Language::kEnglish},  {"ENGLISH", Language::kEnglish}, {"jw", Language::kJavanese},
      {"javanese", Language::kJavanese}, {"myanmar", Language::kMyanmar}, {"MY", Language::kMyanmar},
      {"no", Language::kNorwegian},
      // KELVIN SIGN lower-cases to 'k'.
      {"\u212Ak", Language::kKazakh},
  };
  for (const Case& c : accepted) {
    const base::Result<Language> parsed = Language::from_str(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }

  for (const std::string text : {" en", "en ", "en-US", "jv", "burmese", "", "Ёnglish", "engl"}) {
    const base::Result<Language> parsed = Language::from_str(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().code, base::ErrorCode::kInvalidInput);
    EXPECT_EQ(parsed.error().message, "unknown language: " + text);
  }
}

TEST(Language, PossibleValueIsThePlainName) {
  const PossibleValue value = Language(Language::kGerman).to_possible_value();
  EXPECT_EQ(value.name, "german");
  EXPECT_TRUE(value.aliases.empty());
  EXPECT_FALSE(value.help.has_value());
  EXPECT_FALSE(value.hidden);
}

struct Settings {
  std::vector<Language> languages;
  static constexpr auto json_fields = std::make_tuple(base::json_field("languages", &Settings::languages));
};

TEST(Language, JsonIsTheName) {
  const Settings settings{{Language::kEnglish, Language::kJavanese}};
  EXPECT_EQ(base::dump_json(base::JsonCodec<Settings>::write(settings)), R"({"languages":["english","javanese"]})");

  base::Result<base::JsonDocument> doc = base::parse_json_strict(R"({"languages":["DE","french"]})");
  ASSERT_TRUE(doc.has_value());
  base::Result<Settings> read = base::read_json<Settings>(*doc);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->languages, (std::vector<Language>{Language::kGerman, Language::kFrench}));

  base::Result<base::JsonDocument> bad = base::parse_json_strict(R"({"languages":["klingon"]})");
  ASSERT_TRUE(bad.has_value());
  base::Result<Settings> refused = base::read_json<Settings>(*bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unknown language: klingon");
}

TEST(Language, TesseractArgumentFollowsTableOrder) {
  struct Case {
    std::vector<Language> selected;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{Language::kGerman, Language::kEnglish}, "eng+deu"},
      {{Language::kVietnamese, Language::kFinnish}, "fin+vie"},
      {{Language::kFrench, Language::kFrench}, "fra"},
      {{Language::kChinese}, "chi_sim"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tesseract_language_argument(c.selected), c.expected);

  // Every language has exactly one row, each row a language of the table.
  std::set<std::string_view> names;
  for (const TesseractLanguageCode& row : TESSERACT_LANGUAGE_CODES) {
    EXPECT_TRUE(Language::from_str(row.name).has_value()) << row.name;
    names.insert(row.name);
  }
  EXPECT_EQ(names.size(), 76u);

  const std::vector<Language> selection = {Language::kEnglish};
  EXPECT_EQ(selected_tesseract_code(TESSERACT_LANGUAGE_CODES[0], selection), "eng");
  EXPECT_EQ(selected_tesseract_code(TESSERACT_LANGUAGE_CODES[1], selection), std::nullopt);
}

}  // namespace
}  // namespace glimmerbox::core
