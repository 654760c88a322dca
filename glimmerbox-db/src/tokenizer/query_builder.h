#pragma once
// Turns a user's search text into an FTS5 query expression over tables tokenized by `simple`.
//
// The text is never FTS5 syntax: every token becomes a double-quoted string of its own, so
// quotes, AND/OR/NOT/NEAR, '^', '+', '-', ':', parentheses and braces are plain words or
// separators, and no input can make the expression fail to parse. What the text asks is:
//   - each word, CJK stretch and emoji is required (AND);
//   - a stretch of adjacent CJK characters is a phrase: the characters in that order;
//   - a Latin word that spells pinyin syllables also matches the Han characters read so:
//     "zhongguo" matches "zhongguo" or the phrase "zhong" "guo" (the pinyin the index stores
//     with each Han character);
//   - a '*' right after a word makes it a prefix ("search*");
//   - a piece `column:"value"`, where column is one the program filters by (app_name,
//     window_name, browser_url), restricts the words of value to that column. The search
//     builds its filters this way; any other `name:"..."` is plain text.
// A text without any token gives `""`, which matches no row (an empty expression would be a
// syntax error); so does a column filter whose value has no token.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox::db::tokenizer {

// Cuts a stretch of adjacent CJK characters into words (each a run of whole characters, in
// order); the query then requires each word as a phrase rather than the whole stretch.
using WordSegmenter = std::function<std::vector<std::string>(std::string_view stretch)>;

// The FTS5 expression for `text` (any bytes; malformed UTF-8 separates words). With a
// segmenter, CJK stretches are cut into words; without one, each stretch is one phrase.
std::string build_match_expression(std::string_view text, const WordSegmenter* segmenter);

}  // namespace glimmerbox::db::tokenizer
