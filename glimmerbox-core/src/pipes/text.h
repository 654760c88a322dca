#pragma once
// Text and file helpers shared by the pipes units.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox::core::pipes {

// `s` without white space at both ends: ASCII tab to carriage return and space, and the
// Unicode White_Space characters U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000. The byte-order mark is not white space.
std::string_view trim_space(std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The whole content of `file`, opened through base/database_files.h (an install names it);
// nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// Writes `text` as `file` (with permissions `mode`) unless something exists there already
// (base::create_file, with `within` as there): an existing file is never replaced and no
// reader sees half a file. False when the file exists or the write fails.
bool create_file_exclusive(const std::filesystem::path& file, const std::string& text, unsigned mode,
                           const std::filesystem::path& within = {});

}  // namespace glimmerbox::core::pipes
