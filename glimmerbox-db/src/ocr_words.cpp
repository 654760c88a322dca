#include "glimmerbox/db/ocr_words.h"

#include "glimmerbox/base/json.h"

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>

namespace glimmerbox::base {

using glimmerbox::db::OcrTextBlock;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(OcrTextBlock::json_fields)>>;

// The member for field i of the declaration order.
std::string& field_at(OcrTextBlock& block, std::size_t index) {
  std::string* out = nullptr;
  detail::for_each_json_field<OcrTextBlock>([&](const auto& field, std::size_t i) {
    if (i != index) return false;
    out = &(block.*field.member);
    return true;
  });
  return *out;
}

Result<OcrTextBlock> read_object(const ordered_json& json, detail::JsonReadContext& context) {
  OcrTextBlock out;
  std::size_t index = 0;
  for (auto it = json.begin(); it != json.end(); ++it, ++index) {
    std::string* target = nullptr;
    detail::for_each_json_field<OcrTextBlock>([&](const auto& field, std::size_t) {
      if (field.name != it.key()) return false;
      target = &(out.*field.member);
      return true;
    });
    if (target == nullptr) continue;  // unknown keys are ignored
    context.enter_member(it.key(), index);
    Result<std::string> value = JsonCodec<std::string>::read(it.value(), context);
    context.leave();
    if (!value) return fail(std::move(value.error()));
    *target = std::move(*value);
  }
  return out;
}

Result<OcrTextBlock> read_block_array(const ordered_json& json, detail::JsonReadContext& context) {
  if (json.size() > kFieldCount) {
    return fail(ErrorCode::kInvalidInput, json_invalid_length(json.size(), "fewer elements in array"));
  }
  OcrTextBlock out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    context.enter_element(i);
    Result<std::string> value = JsonCodec<std::string>::read(json[i], context);
    context.leave();
    if (!value) return fail(std::move(value.error()));
    field_at(out, i) = std::move(*value);
  }
  return out;
}

}  // namespace

ordered_json JsonCodec<OcrTextBlock>::write(const OcrTextBlock& value) {
  ordered_json json = ordered_json::object();
  detail::for_each_json_field<OcrTextBlock>([&](const auto& field, std::size_t) {
    json.emplace(std::string(field.name), value.*field.member);
    return false;
  });
  return json;
}

Result<OcrTextBlock> JsonCodec<OcrTextBlock>::read(const ordered_json& json, detail::JsonReadContext& context) {
  if (json.is_object()) return read_object(json, context);
  if (json.is_array()) return read_block_array(json, context);
  return fail(context.invalid_type(json, "struct OcrTextBlock"));
}

}  // namespace glimmerbox::base

namespace glimmerbox::db {

base::Result<std::vector<OcrTextBlock>> parse_ocr_words_json(std::string_view text) {
  return base::parse_json_as<std::vector<OcrTextBlock>>(text);
}

}  // namespace glimmerbox::db
