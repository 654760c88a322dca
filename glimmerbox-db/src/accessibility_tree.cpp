#include "glimmerbox/db/accessibility_tree.h"

#include <array>
#include <cstddef>
#include <string>

#include "glimmerbox/base/json.h"
#include "glimmerbox/db/json_f32.h"

namespace glimmerbox::base {

using glimmerbox::db::AxBounds;
using nlohmann::ordered_json;

namespace {

// The object form, read by the generic record reader (required keys, unknown keys ignored,
// errors with path and position), then copied into AxBounds.
struct BoundsObject {
  float left = 0;
  float top = 0;
  float width = 0;
  float height = 0;

  static constexpr std::string_view json_name = "AxBounds";
  static constexpr auto json_fields = std::make_tuple(
      json_field("left", &BoundsObject::left), json_field("top", &BoundsObject::top),
      json_field("width", &BoundsObject::width), json_field("height", &BoundsObject::height));
};

Result<AxBounds> read_bounds_array(const ordered_json& json, detail::JsonReadContext& context) {
  constexpr std::size_t kCount = 4;
  if (json.size() < kCount) {
    return fail(ErrorCode::kInvalidInput, json_invalid_length(json.size(), "struct AxBounds with 4 elements"));
  }
  if (json.size() > kCount) {
    return fail(ErrorCode::kInvalidInput, json_invalid_length(json.size(), "fewer elements in array"));
  }
  std::array<float, kCount> values{};
  for (std::size_t i = 0; i < kCount; ++i) {
    context.enter_element(i);
    Result<float> value = JsonCodec<float>::read(json[i], context);
    context.leave();
    if (!value) return fail(std::move(value.error()));
    values[i] = *value;
  }
  return AxBounds{values[0], values[1], values[2], values[3]};
}

}  // namespace

ordered_json JsonCodec<AxBounds>::write(const AxBounds& value) {
  return glimmerbox::db::detail::write_record_f32(value);
}

Result<AxBounds> JsonCodec<AxBounds>::read(const ordered_json& json, detail::JsonReadContext& context) {
  if (json.is_array()) return read_bounds_array(json, context);
  Result<BoundsObject> object = JsonCodec<BoundsObject>::read(json, context);
  if (!object) return fail(std::move(object.error()));
  return AxBounds{object->left, object->top, object->width, object->height};
}

}  // namespace glimmerbox::base

namespace glimmerbox::db {

base::Result<std::vector<AxNode>> parse_ax_tree_json(std::string_view text) {
  return base::parse_json_as<std::vector<AxNode>>(text);
}

}  // namespace glimmerbox::db
