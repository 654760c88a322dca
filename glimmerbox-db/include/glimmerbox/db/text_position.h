#pragma once
// Where text sits on a frame: positions built from the OCR word list or from the
// accessibility tree, for the frame text lookups and the keyword search.
//
// None of these functions fails: input that cannot give a position gives none. All are pure
// and safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/db/ocr_words.h"

namespace glimmerbox::db {

// A box in the units of the record it was taken from (OCR pixels or accessibility units),
// not scaled.
struct TextBounds {
  float left = 0;
  float top = 0;
  float width = 0;
  float height = 0;
  static constexpr std::string_view api_schema_name = "TextBounds";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("left", &TextBounds::left), base::json_field("top", &TextBounds::top),
      base::json_field("width", &TextBounds::width), base::json_field("height", &TextBounds::height));
  friend bool operator==(const TextBounds&, const TextBounds&) = default;
};

// One place on a frame where text was found.
struct TextPosition {
  std::string text;
  float confidence = 0;  // the OCR confidence, or 1 for accessibility text
  TextBounds bounds;
  static constexpr std::string_view api_schema_name = "TextPosition";

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("text", &TextPosition::text),
                      base::json_field("confidence", &TextPosition::confidence),
                      base::json_field("bounds", &TextPosition::bounds));
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// The position of one OCR word: none when its text is blank, its confidence below 0, or its
// width or height not above 0. Numbers that do not read as a finite 32-bit float count as 0
// (so an unreadable confidence gives a position of confidence 0). The text is kept as stored,
// blanks included.
std::optional<TextPosition> text_position_from_ocr_word(const OcrTextBlock& word);

// The position of one node of a parsed accessibility tree, when the node matches the search:
// its "text" (a string, not blank) lower-cased contains query_lower, or failing that one of
// words. The node needs a "bounds" object with numeric left, top, width and height, width and
// height above 0.001. Confidence is 1, the text as stored.
//   query_lower: the search text, already lower-cased (lowercase_text); empty matches all.
//   words:       query_lower split at white space (split_white_space).
std::optional<TextPosition> text_position_from_ax_node(const nlohmann::ordered_json& node,
                                                       std::string_view query_lower,
                                                       std::span<const std::string> words);

// The positions of a frame's accessibility tree (JSON text) that match search_text, largest
// box first (equal areas keep tree order), a position dropped when its text equals the one
// just before it. Text that is not a JSON array gives none.
std::vector<TextPosition> find_text_positions_in_ax_tree(std::string_view tree_json, std::string_view search_text);

// Lower-cases UTF-8 text by the Unicode mappings (Σ at the end of a word becomes ς; İ becomes
// i followed by a combining dot). Bytes that are not UTF-8 are kept as they are.
std::string lowercase_text(std::string_view text);

// The pieces of text between runs of Unicode white space (the White_Space property, so
// no-break and ideographic spaces split too); no empty pieces.
std::vector<std::string> split_white_space(std::string_view text);

// text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// A number of an OCR record: the text as a 32-bit float (an optional sign, digits with an
// optional fraction and exponent, nothing around them); anything else, and values that are not
// finite, count as 0 so that a non-number never reaches JSON as null.
float ocr_number_f32(std::string_view text);

}  // namespace glimmerbox::db

namespace glimmerbox::base {

// 32-bit floats print in their shortest form (json_f32.h); written in text_position.cpp.
template <>
struct JsonCodec<glimmerbox::db::TextBounds> {
  static nlohmann::ordered_json write(const glimmerbox::db::TextBounds& value);
};

template <>
struct JsonCodec<glimmerbox::db::TextPosition> {
  static nlohmann::ordered_json write(const glimmerbox::db::TextPosition& value);
};

}  // namespace glimmerbox::base
