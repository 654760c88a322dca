#pragma once
// The body of GET /search/keyword: frames whose text holds the searched words, each with the
// screen boxes of the matching words, either one hit per frame (paged) or runs of hits of one
// window folded into groups.
//
// Reads only, through the database's read pool; no cache, no log lines. Any number of
// requests run at once. Pure helpers are exposed for tests.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "glimmerbox/base/task.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/engine/api/keyword_types.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::routes {

// Grouped mode reads at most this many frames, at most kGroupFramesPerApp of one application.
inline constexpr std::uint32_t kGroupFrameLimit = 500;
inline constexpr std::uint32_t kGroupFramesPerApp = 30;
// Two hits of one window join a group when they are at most this many seconds apart.
inline constexpr std::int64_t kGroupGapSeconds = 120;

// Whether `text` holds a character of the CJK ideograph, Hangul or kana blocks; for such
// queries a frame found by the full-text index is kept even without a matching word box.
bool has_cjk_character(std::string_view text);

// Folds hits, in order, into groups: a hit joins the group opened last when it has the same
// application and window, a URL equal to the representative's (or either empty) and a time at
// most kGroupGapSeconds from the group's end time; otherwise it opens a new group.
std::vector<db::SearchMatchGroup> group_search_matches(const std::vector<db::SearchMatch>& hits);

// The answer: a JSON array of hits or of groups, written with sorted member names; or 500 with
// {"error": <database error>}. With the data limits of a pipe run (`limits`, when they limit
// anything) the hits the run may not see are dropped before grouping or paging: hits are then
// read from the first on (pipe_limits.h) and paged after the drop, so a page is not cut short
// by what the run was not shown.
[[nodiscard]] base::Task<api::HandlerResult<nlohmann::ordered_json>> keyword_search(
    std::shared_ptr<server::ServerState> state, api::KeywordSearchRequest request,
    std::shared_ptr<const server::PipePermissions> limits = nullptr);

}  // namespace glimmerbox::engine::routes
