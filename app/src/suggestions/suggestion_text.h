#pragma once
// Text helpers of the suggestion code: Unicode white space, counting and cutting in characters
// (code points) of UTF-8 text. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace glimmerbox::app::suggestions {

// `text` without Unicode White_Space at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
// The first whitespace-separated word (empty when there is none).
[[nodiscard]] std::string_view first_word(std::string_view text);
// The number of code points.
[[nodiscard]] std::size_t char_count(std::string_view text);
// `text` unchanged when it has at most `max_chars` code points, else its first `keep_chars`
// followed by "...".
[[nodiscard]] std::string shorten_chars(std::string_view text, std::size_t max_chars, std::size_t keep_chars);

}  // namespace glimmerbox::app::suggestions
