#pragma once
// The OCR word list stored beside each frame in `ocr_text`.`text_json`: a JSON array of word
// records, every value a JSON string (numbers included: a confidence of 96.5 is "96.5").
//
// An entry is an object, or an array read by position in the field order of OcrTextBlock.
// Reading is strict about types (a number, boolean, null, object or
// array in place of a value fails the whole document) and lenient about presence (a missing
// key, or a short array, leaves the text empty), so that documents from engines that omit
// fields still read.
//
// Plain values and pure functions; copy them between threads freely.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::db {

// One OCR word record. Fields are declared in the order of the positional (array) form.
struct OcrTextBlock {
  std::string block_num;
  std::string conf;  // recognition confidence, as text
  std::string page_num;
  std::string left;  // box in the pixels of the image that was read, as text
  std::string height;
  std::string level;  // 1 page, 2 block, 3 paragraph, 4 line, 5 word
  std::string text;
  std::string par_num;
  std::string top;
  std::string word_num;
  std::string width;
  std::string line_num;

  static constexpr std::string_view json_name = "OcrTextBlock";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("block_num", &OcrTextBlock::block_num), base::json_field("conf", &OcrTextBlock::conf),
      base::json_field("page_num", &OcrTextBlock::page_num), base::json_field("left", &OcrTextBlock::left),
      base::json_field("height", &OcrTextBlock::height), base::json_field("level", &OcrTextBlock::level),
      base::json_field("text", &OcrTextBlock::text), base::json_field("par_num", &OcrTextBlock::par_num),
      base::json_field("top", &OcrTextBlock::top), base::json_field("word_num", &OcrTextBlock::word_num),
      base::json_field("width", &OcrTextBlock::width), base::json_field("line_num", &OcrTextBlock::line_num));
  friend bool operator==(const OcrTextBlock&, const OcrTextBlock&) = default;
};

// The same record under the name the OCR side uses for it.
using OcrTextJsonWord = OcrTextBlock;

// Reads a whole `text_json` document: a JSON array of entries, nothing but blanks around it.
// Errors are kInvalidInput with the JSON reader's wording and position.
[[nodiscard]] base::Result<std::vector<OcrTextBlock>> parse_ocr_words_json(std::string_view text);

}  // namespace glimmerbox::db

namespace glimmerbox::base {

// Writes the object form in declaration order; reads both forms as described above.
template <>
struct JsonCodec<glimmerbox::db::OcrTextBlock> {
  static nlohmann::ordered_json write(const glimmerbox::db::OcrTextBlock& value);
  static Result<glimmerbox::db::OcrTextBlock> read(const nlohmann::ordered_json& json,
                                                   detail::JsonReadContext& context);
};

}  // namespace glimmerbox::base
