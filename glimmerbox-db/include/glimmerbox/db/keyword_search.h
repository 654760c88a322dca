#pragma once
// The two reads behind the keyword search endpoint: light frame hits for grouping into runs,
// and frame hits with their text and the screen positions of the matching words.
//
// Each call runs one statement on one `read_pool` connection and takes no heavy-read permit;
// any number may run at once from any task. Errors of the database layer (a full-text query
// the tokenizer refuses, a pool time-out) are passed up unchanged; word lists or accessibility
// trees that do not parse only give no positions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/search_types.h"

namespace glimmerbox::db {

class DatabaseManager;

// What a keyword search asks for; the names are those of the endpoint's request.
struct KeywordSearchParams {
  // Words to look for; empty means every frame of the range and applications. Used as given:
  // a query of spaces is not empty.
  std::string query;
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
  std::optional<base::Timestamp> start_time;  // inclusive
  std::optional<base::Timestamp> end_time;    // inclusive
  // Exact application names to keep; absent or empty keeps every application.
  std::optional<std::vector<std::string>> app_names;
  Order order = Order::kDescending;  // time order of the result
  // Leaves out frames of the recorder's own windows (app name containing kOwnAppWord, any
  // letter case) in SQL, before the page is cut: dropped afterwards, they left a page short of
  // its limit while later matches went unseen.
  bool without_own_windows = false;
};

// Matching frames for the endpoint to group: each application (a frame without one counts as
// the application "") contributes at most `max_per_app` of its newest (oldest when ascending)
// matching frames, and the page is cut from that set in time order. Hits carry no text, no
// positions and confidence 0. The full-text match keeps only its 5000 best-ranked frames.
[[nodiscard]] base::Task<base::Result<std::vector<SearchMatch>>> search_for_grouping(DatabaseManager& db,
                                                                                    KeywordSearchParams params,
                                                                                    std::uint32_t max_per_app);

// Matching frames in time order with their text (full text, else OCR text, else accessibility
// text) and, for a non-empty query, the positions of the OCR words that contain the query or
// one of its words (failing those, of the matching accessibility nodes, largest first).
// Frames with the same timestamp come window-name match first, then application-name match.
// `confidence` is the mean of the positions' confidences, 0 without positions.
[[nodiscard]] base::Task<base::Result<std::vector<SearchMatch>>> search_with_text_positions(
    DatabaseManager& db, KeywordSearchParams params);

}  // namespace glimmerbox::db
