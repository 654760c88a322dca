#pragma once
// The sub-queries of a search and of its count as steps on one connection, inside the caller's
// read transaction: search.cpp and search_count.cpp run each in a job of its own, and
// search_with_total runs a cheap search's steps together in one job (see there). Used by the
// searches only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/search.h"
#include "search_frame_page.h"

namespace glimmerbox::db::detail {

// A frame page statement, its values and, with a full-text match, the walk that finds the id
// range it is bound to (the last two values, added by the run).
struct PageQuery {
  std::string sql;
  std::vector<SqlValue> values;
  std::optional<FrameWalk> walk;
};
PageQuery ocr_page_query(const SearchParams& params);

// The pages of search_ocr and search_audio, and the counts of count_search_results for
// ContentType::kOcr and kAudio, on `tx`. `matches`, where the caller has it from the same read
// transaction: the full-text count of the frames' expression (frame_match_count's, when no
// more than its bound) or the transcriptions' audio_match_count, which is then not read again.
[[nodiscard]] base::Result<std::vector<OCRResult>> ocr_page_in(Connection& tx, const SearchParams& params);
[[nodiscard]] base::Result<std::vector<AudioResult>> audio_page_in(Connection& tx, const SearchParams& params,
                                                                   std::optional<std::int64_t> matches = {});
[[nodiscard]] base::Result<std::int64_t> count_ocr_in(Connection& tx, const SearchParams& params,
                                                      std::optional<std::int64_t> matches = {});
[[nodiscard]] base::Result<std::int64_t> count_audio_in(Connection& tx, const SearchParams& params,
                                                        std::optional<std::int64_t> matches = {});

// How a kAll search pages its merged list: each sub-query is asked for its first limit + offset
// items (merged_page_params), and the merged items, newest first (equal times: frames first),
// are then cut to the page.
SearchParams merged_page_params(const SearchParams& params);
std::vector<SearchResult> merged_page(std::vector<OCRResult> frames, std::vector<AudioResult> audio,
                                      const SearchParams& params);
// Filters that exist only for frames: they leave the transcriptions out of a kAll search.
bool frames_only(const SearchParams& params);

}  // namespace glimmerbox::db::detail
