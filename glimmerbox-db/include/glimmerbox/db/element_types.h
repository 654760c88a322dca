#pragma once
// Screen elements: the rows of `elements`, one per OCR word or block or accessibility node of
// a frame, as the element queries hand them out.
//
// Plain values and pure functions; copy them between threads freely.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/db/enum_text.h"

namespace glimmerbox::db {

// Where an element came from.
enum class ElementSource { kOcr, kAccessibility };

template <>
struct EnumText<ElementSource> {
  static constexpr std::string_view type_name = "ElementSource";
  static constexpr std::array<std::string_view, 2> names = {"ocr", "accessibility"};
};

// Reads "ocr" or "accessibility", exactly (case matters). Anything else fails (kInvalidInput)
// with "Unknown element source: <text>".
[[nodiscard]] base::Result<ElementSource> parse_element_source(std::string_view text);

// The source of a stored row: a text that does not read gives kOcr, so that one odd row never
// fails a whole query.
ElementSource element_source_from_column(std::string_view text);

// Bounding box normalised to the window or page: 0 to 1 on each axis.
struct ElementBounds {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  static constexpr std::string_view api_schema_name = "ElementBounds";
  static constexpr std::string_view api_description = "Normalized bounding box (0-1 relative to window/page)";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("left", &ElementBounds::left), base::json_field("top", &ElementBounds::top),
      base::json_field("width", &ElementBounds::width), base::json_field("height", &ElementBounds::height));
  friend bool operator==(const ElementBounds&, const ElementBounds&) = default;
};

// The bounds of a stored row: present only when all four columns are, since a box missing a
// side is no box.
std::optional<ElementBounds> element_bounds_from_columns(std::optional<double> left, std::optional<double> top,
                                                         std::optional<double> width,
                                                         std::optional<double> height);

// One screen content element: an OCR word or block, or an accessibility node.
struct Element {
  std::int64_t id = 0;
  std::int64_t frame_id = 0;
  ElementSource source = ElementSource::kOcr;
  std::string role;  // OCR level name ("word", "line", ...) or accessibility role
  std::optional<std::string> text;
  std::optional<std::int64_t> parent_id;
  std::int32_t depth = 0;  // depth in the element's own tree, 0 at the root
  std::optional<ElementBounds> bounds;
  std::optional<double> confidence;
  std::int32_t sort_order = 0;  // order among the frame's elements
  static constexpr std::string_view api_schema_name = "Element";
  static constexpr std::string_view api_description =
      "A single screen content element (OCR word/block or accessibility node)";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &Element::id), base::json_field("frame_id", &Element::frame_id),
      base::json_field("source", &Element::source), base::json_field("role", &Element::role),
      base::json_field("text", &Element::text), base::json_field("parent_id", &Element::parent_id),
      base::json_field("depth", &Element::depth), base::json_field("bounds", &Element::bounds),
      base::json_field("confidence", &Element::confidence),
      base::json_field("sort_order", &Element::sort_order));
  friend bool operator==(const Element&, const Element&) = default;
};

}  // namespace glimmerbox::db

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::ElementBounds>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::Element>;
