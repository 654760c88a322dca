#pragma once
// Pinyin of Han characters: the index stores each Han character together with its toneless
// readings, and a Latin query word that spells syllables ("zhongguo") also looks for the
// characters read that way. All data is constant and safe to read from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace glimmerbox::db::tokenizer {

// The readings of c as indexes for pinyin_syllable(), in dictionary order, each once; empty
// when c is not a Han character of the table.
std::span<const std::uint16_t> pinyin_reading_ids(char32_t c);
// A toneless syllable in lower case, "ü" written "v" ("zhong", "lv").
std::string_view pinyin_syllable(std::uint16_t id);

// The ways to read `word` (lower-case ASCII letters) as two or more syllables, at most `limit`
// of them, longest first syllable first: "xian" gives {"xi", "an"}; "xianzai" gives
// {"xian", "zai"} and {"xi", "an", "zai"}. The one-syllable reading is not listed: the word
// itself is that token. Syllables without a vowel ("n", "ng", "hm") are never used to split,
// as they would cut almost any word apart. Empty for words longer than 48 letters.
std::vector<std::vector<std::string_view>> pinyin_splits(std::string_view word, std::size_t limit);

}  // namespace glimmerbox::db::tokenizer
