#pragma once

#include <string>
#include <string_view>

namespace glimmerbox::connect::detail {

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right; a
// replacement is not searched again.
inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string_view::npos; at = found + from.size()) {
    out.append(text.substr(at, found - at)).append(to);
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace glimmerbox::connect::detail
