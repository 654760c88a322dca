#pragma once
// Search results as the items of the GET /search answer: the database's five kinds of result
// become the five kinds of ContentItem, and long texts can be cut in the middle. (The search
// itself leaves out the recorder's own windows: db::SearchParams::without_own_windows.)
//
// Pure functions over values; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/db/search.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/engine/api/search_types.h"

namespace glimmerbox::engine::routes {

// The word whose presence in an application name marks the recorder's own windows.
inline constexpr std::string_view kOwnAppWord = db::kOwnAppWord;

// Whether `app_name`, lower-cased by the Unicode mappings, contains kOwnAppWord anywhere.
bool is_own_app_name(std::string_view app_name);

// `text` unchanged when it has at most `max_chars` characters (Unicode scalar values); else its
// first max_chars/2 characters, "...(truncated <n> chars)..." with n the characters removed
// (length - max_chars), and its last max_chars - max_chars/2 characters. Bytes that are not
// UTF-8 count one character each and are never split from their neighbours' sequences.
std::string truncate_middle(std::string_view text, std::size_t max_chars);

// One item per result, in order. With `max_content_length`, each item's main text goes through
// truncate_middle. OCR items start without a frame image.
std::vector<api::ContentItem> search_results_to_content_items(std::vector<db::SearchResult> results,
                                                              std::optional<std::uint64_t> max_content_length);

}  // namespace glimmerbox::engine::routes
