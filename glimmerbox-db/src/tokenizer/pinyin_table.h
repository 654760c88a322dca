#pragma once
// The character-to-pinyin table, generated at build time from the pinyin dictionary by
// tools/gen_pinyin_table.py (which documents the layout). Read-only constant data: safe to
// read from any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace glimmerbox::db::tokenizer::pinyin_data {

// Every toneless syllable, sorted; readings() holds indexes into it.
std::span<const std::string_view> syllables();
// The characters that have a reading, ascending.
std::span<const std::uint32_t> code_points();
// Character i has readings()[reading_starts()[i] .. reading_starts()[i + 1]).
std::span<const std::uint16_t> reading_starts();
std::span<const std::uint16_t> readings();

}  // namespace glimmerbox::db::tokenizer::pinyin_data
