#pragma once
// Full Unicode lower-casing (special casing included, e.g. "İ" becomes "i̇"), through ICU.

#include <string>
#include <string_view>

namespace glimmerbox::core {

// `text` lower-cased in the root locale; invalid UTF-8 is replaced by U+FFFD first.
std::string to_lower_unicode(std::string_view text);

}  // namespace glimmerbox::core
