#pragma once
// UTF-8 checks shared by every reader of outside bytes (child output, file names, environment
// variables). Thread-safe pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace glimmerbox::base {

// Whether `text` is well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF
// are not).
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 with each invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of `text` that has at most `max_bytes` bytes and does not end inside a
// multi-byte character (continuation bytes 0x80..0xBF are never cut from their lead byte).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace glimmerbox::base
