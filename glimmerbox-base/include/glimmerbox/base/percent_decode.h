#pragma once
// Percent escapes of URL parts (%XX), as page paths and link queries carry them.

#include <string>
#include <string_view>

namespace glimmerbox::base {

// Decodes %XX escapes (a '%' without two hex digits stays as it is); with `plus_as_space`, as in
// a query string, '+' is a blank.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace glimmerbox::base
