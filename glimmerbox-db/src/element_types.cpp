#include "glimmerbox/db/element_types.h"

#include <string>

namespace glimmerbox::db {

base::Result<ElementSource> parse_element_source(std::string_view text) {
  if (const std::optional<ElementSource> source = detail::find_enum<ElementSource>(text)) return *source;
  return base::fail(base::ErrorCode::kInvalidInput, "Unknown element source: " + std::string(text));
}

ElementSource element_source_from_column(std::string_view text) {
  return parse_element_source(text).value_or(ElementSource::kOcr);
}

std::optional<ElementBounds> element_bounds_from_columns(std::optional<double> left, std::optional<double> top,
                                                         std::optional<double> width,
                                                         std::optional<double> height) {
  if (!left || !top || !width || !height) return std::nullopt;
  return ElementBounds{*left, *top, *width, *height};
}

}  // namespace glimmerbox::db
