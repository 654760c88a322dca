#pragma once
// Percent escapes of URL parts (%XX), as page paths and link queries carry them.

#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox::base {

// Decodes %XX escapes (a '%' without two hex digits stays as it is); with `plus_as_space`, as in
// a query string, '+' is a blank.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX (upper-case hex): safe as a
// path segment or a query value, so user text cannot add path, query or fragment parts.
[[nodiscard]] std::string percent_encode(std::string_view text);

// The decoded value of the first `key` of a query string ("a=1&b=2", without its '?'; '+' a
// blank); "" for a key without '='; nothing when the key is absent.
[[nodiscard]] std::optional<std::string> query_value(std::string_view query, std::string_view key);

}  // namespace glimmerbox::base
