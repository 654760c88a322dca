#include "glimmerbox/engine/content/ax_text_position.h"

#include "glimmerbox/base/json.h"

#include <string>

namespace glimmerbox::engine::content {

namespace {

// Any JSON number (unsigned, negative or fractional) read as a double, then narrowed.
std::optional<float> number_f32(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

}  // namespace

std::optional<db::TextPosition> text_position_from_accessibility_node(const nlohmann::ordered_json& node) {
  if (!node.is_object()) return std::nullopt;
  const auto text = node.find("text");
  if (text == node.end() || !text->is_string()) return std::nullopt;
  const auto& value = text->get_ref<const std::string&>();
  if (db::trim_white_space(value).empty()) return std::nullopt;

  const auto bounds = node.find("bounds");
  if (bounds == node.end() || !bounds->is_object()) return std::nullopt;
  const std::optional<float> left = number_f32(*bounds, "left");
  const std::optional<float> top = number_f32(*bounds, "top");
  const std::optional<float> width = number_f32(*bounds, "width");
  const std::optional<float> height = number_f32(*bounds, "height");
  if (!left || !top || !width || !height) return std::nullopt;
  // Written as "not above 0" so that a NaN box is refused too.
  if (!(*width > 0.0F) || !(*height > 0.0F)) return std::nullopt;
  return db::TextPosition{value, 1.0F, db::TextBounds{*left, *top, *width, *height}};
}

}  // namespace glimmerbox::engine::content
