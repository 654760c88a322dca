#pragma once
// Full Unicode lower-casing (special casing included, e.g. "İ" becomes "i̇"), through ICU.

#include <string>
#include <string_view>

namespace glimmerbox::core {

// `text` lower-cased in the root locale; invalid UTF-8 is replaced by U+FFFD first.
std::string to_lower_unicode(std::string_view text);

// Only the alphabetic and numeric code points of `text` (Unicode properties Alphabetic and
// Nd/Nl/No), in order, then lower-cased: "Visual Studio Code 2" -> "visualstudiocode2". For
// comparing application names written with different spacing and punctuation.
std::string alphanumeric_lower(std::string_view text);

}  // namespace glimmerbox::core
