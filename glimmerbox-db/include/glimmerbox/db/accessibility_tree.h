#pragma once
// The accessibility tree stored beside each frame in `frames`.`accessibility_tree_json`: the
// tree flattened into a JSON array of nodes in visiting order, each carrying its depth.
//
// Reading is strict: a node without "role", "text" or "depth", a depth outside 0 to 255, a
// key given twice or a value of the wrong type fails the whole document. Unknown keys are
// ignored, so that capture code may add attributes before readers know them.
//
// Plain values and pure functions; copy them between threads freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::db {

// A node's box, in the units the capture side recorded. In JSON either an object with the
// four keys (all required) or an array of exactly four numbers in field order.
struct AxBounds {
  float left = 0;
  float top = 0;
  float width = 0;
  float height = 0;

  static constexpr std::string_view json_name = "AxBounds";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("left", &AxBounds::left), base::json_field("top", &AxBounds::top),
      base::json_field("width", &AxBounds::width), base::json_field("height", &AxBounds::height));
  friend bool operator==(const AxBounds&, const AxBounds&) = default;
};

// One node of the accessibility tree.
struct AxNode {
  std::string role;
  std::string text;
  std::uint8_t depth = 0;
  std::optional<AxBounds> bounds;  // null or missing: no bounds
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<std::string> value;
  std::optional<std::string> help_text;
  std::optional<std::string> placeholder;
  std::optional<std::string> role_description;
  std::optional<std::string> subrole;
  std::optional<bool> is_enabled;
  std::optional<bool> is_focused;
  std::optional<bool> is_selected;
  std::optional<bool> is_expanded;
  std::optional<bool> is_password;
  std::optional<bool> is_keyboard_focusable;
  std::optional<std::string> accelerator_key;
  std::optional<std::string> access_key;
  std::optional<std::string> url;

  static constexpr std::string_view json_name = "AxNode";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("role", &AxNode::role), base::json_field("text", &AxNode::text),
      base::json_field("depth", &AxNode::depth), base::json_field("bounds", &AxNode::bounds),
      base::json_field("automation_id", &AxNode::automation_id),
      base::json_field("class_name", &AxNode::class_name), base::json_field("value", &AxNode::value),
      base::json_field("help_text", &AxNode::help_text), base::json_field("placeholder", &AxNode::placeholder),
      base::json_field("role_description", &AxNode::role_description),
      base::json_field("subrole", &AxNode::subrole), base::json_field("is_enabled", &AxNode::is_enabled),
      base::json_field("is_focused", &AxNode::is_focused), base::json_field("is_selected", &AxNode::is_selected),
      base::json_field("is_expanded", &AxNode::is_expanded),
      base::json_field("is_password", &AxNode::is_password),
      base::json_field("is_keyboard_focusable", &AxNode::is_keyboard_focusable),
      base::json_field("accelerator_key", &AxNode::accelerator_key),
      base::json_field("access_key", &AxNode::access_key), base::json_field("url", &AxNode::url));
  friend bool operator==(const AxNode&, const AxNode&) = default;
};

// Reads a whole `accessibility_tree_json` document: a JSON array of nodes. Errors are
// kInvalidInput with the JSON reader's wording, the member path and the position.
[[nodiscard]] base::Result<std::vector<AxNode>> parse_ax_tree_json(std::string_view text);

}  // namespace glimmerbox::db

namespace glimmerbox::base {

// Reads the object and the array form; writes the object form, floats in their shortest form.
template <>
struct JsonCodec<glimmerbox::db::AxBounds> {
  static nlohmann::ordered_json write(const glimmerbox::db::AxBounds& value);
  static Result<glimmerbox::db::AxBounds> read(const nlohmann::ordered_json& json, detail::JsonReadContext& context);
};

}  // namespace glimmerbox::base

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AxNode>;
