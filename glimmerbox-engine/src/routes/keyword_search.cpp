#include "glimmerbox/engine/routes/keyword_search.h"

#include <chrono>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/keyword_search.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/routes/search_items.h"
#include "handler_error.h"

namespace glimmerbox::engine::routes {

namespace {

// Decodes one UTF-8 scalar value at `at`, advancing it; a byte that is not valid UTF-8 gives
// U+FFFD and moves one byte on.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  const auto continuation = [&](std::size_t i) {
    return at + i < text.size() && (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
  };
  const auto cont = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i]) & 0x3F); };
  if (b0 < 0x80) {
    at += 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && continuation(1)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
    at += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && continuation(1) && continuation(2)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    at += 3;
    return c;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && continuation(1) && continuation(2) && continuation(3)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    at += 4;
    return c;
  }
  at += 1;
  return 0xFFFD;
}

struct GroupBuilder {
  db::SearchMatch representative;
  std::uint64_t size = 1;
  base::Timestamp start;
  base::Timestamp end;
  std::vector<std::int64_t> frame_ids;
};

bool joins(const GroupBuilder& group, const db::SearchMatch& hit) {
  const db::SearchMatch& rep = group.representative;
  if (hit.app_name != rep.app_name || hit.window_name != rep.window_name) return false;
  if (hit.url != rep.url && !hit.url.empty() && !rep.url.empty()) return false;
  const auto gap = hit.timestamp > group.end ? hit.timestamp - group.end : group.end - hit.timestamp;
  return std::chrono::duration_cast<std::chrono::seconds>(gap).count() <= kGroupGapSeconds;
}

db::KeywordSearchParams keyword_params(const api::KeywordSearchRequest& request) {
  db::KeywordSearchParams params;
  params.query = request.query;
  params.limit = request.limit;
  params.offset = request.offset;
  params.start_time = request.start_time;
  params.end_time = request.end_time;
  params.app_names = request.app_names;
  params.order = request.order;
  params.without_own_windows = true;
  return params;
}

}  // namespace

bool has_cjk_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = next_code_point(text, at);
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xAC00 && c <= 0xD7AF) ||
        (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF)) {
      return true;
    }
  }
  return false;
}

std::vector<db::SearchMatchGroup> group_search_matches(const std::vector<db::SearchMatch>& hits) {
  std::vector<GroupBuilder> groups;
  for (const db::SearchMatch& hit : hits) {
    if (!groups.empty() && joins(groups.back(), hit)) {
      GroupBuilder& group = groups.back();
      group.frame_ids.push_back(hit.frame_id);
      ++group.size;
      if (hit.timestamp < group.start) {
        group.start = hit.timestamp;
      } else if (hit.timestamp > group.end) {
        group.end = hit.timestamp;
      }
      if (hit.confidence > group.representative.confidence) group.representative = hit;
      continue;
    }
    groups.push_back(GroupBuilder{hit, 1, hit.timestamp, hit.timestamp, {hit.frame_id}});
  }
  std::vector<db::SearchMatchGroup> out;
  out.reserve(groups.size());
  for (GroupBuilder& group : groups) {
    out.push_back(db::SearchMatchGroup{std::move(group.representative), group.size, base::format_rfc3339(group.start),
                                       base::format_rfc3339(group.end), std::move(group.frame_ids)});
  }
  return out;
}

base::Task<api::HandlerResult<nlohmann::ordered_json>> keyword_search(std::shared_ptr<server::ServerState> state,
                                                                       api::KeywordSearchRequest request,
                                                                       std::shared_ptr<const server::PipePermissions> limits) {
  if (!state->db) {
    co_return std::unexpected(error_object(500, "database is not available"));
  }
  db::KeywordSearchParams params = keyword_params(request);
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  const bool limited = limits && limits->limits_data();
  // Hits are frames: content type "ocr".
  auto hidden = [&](const db::SearchMatch& hit) {
    return limited && !limits->allows_row(hit.app_name, hit.window_name, "ocr", hit.timestamp);
  };

  if (request.group) {
    // Grouping looks at a fixed window of frames from the start; the request's paging does
    // not apply to groups.
    params.limit = kGroupFrameLimit;
    params.offset = 0;
    auto hits_task = db::search_for_grouping(*state->db, std::move(params), kGroupFramesPerApp);
    auto hits = co_await std::move(hits_task);
    if (!hits) co_return std::unexpected(error_object(500, hits.error().message));
    std::erase_if(*hits, [&](const db::SearchMatch& hit) { return is_own_app_name(hit.app_name) || hidden(hit); });
    for (const db::SearchMatchGroup& group : group_search_matches(*hits)) {
      answer.push_back(api::search_match_group_value(group));
    }
    co_return answer;
  }

  if (limited) {
    params.limit = limited_scan_rows(request.limit, request.offset);
    params.offset = 0;
  }
  auto hits_task = db::search_with_text_positions(*state->db, std::move(params));
  auto hits = co_await std::move(hits_task);
  if (!hits) co_return std::unexpected(error_object(500, hits.error().message));
  if (limited) {
    std::erase_if(*hits, hidden);
    *hits = page_of(std::move(*hits), request.limit, request.offset);
  }
  // A frame the full-text index found but whose words and accessibility nodes hold no box
  // for the query is dropped; for CJK queries, which the index splits differently from the
  // word boxes, it is kept without boxes.
  const bool keep_without_positions = request.query.empty() || has_cjk_character(request.query);
  for (const db::SearchMatch& hit : *hits) {
    if (is_own_app_name(hit.app_name)) continue;
    if (hit.text_positions.empty() && !keep_without_positions) continue;
    answer.push_back(api::search_match_value(hit));
  }
  co_return answer;
}

}  // namespace glimmerbox::engine::routes
