#include "glimmerbox/engine/routes/meeting_routes.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/db/meeting_rows.h"
#include "glimmerbox/engine/api/meeting_memory_types.h"
#include "glimmerbox/engine/api/query_records.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/engine/routes/route_inputs.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {

namespace {

using server::HttpResponse;
using server::ServerState;

const auto& meeting_routes_log() {
  static const auto l = base::logger("glimmerbox_engine::routes::meetings");
  return l;
}

HttpResponse deleted_answer(std::uint64_t count) {
  return HttpResponse::json(200, "{\"deleted\":" + std::to_string(count) + "}");
}

// Whether a pipe run may see the meeting: its application, title (as the window) and start,
// as the audio it records.
bool meeting_within_limits(const server::PipePermissions& limits, const db::MeetingRecord& meeting) {
  return limits.allows_stored_row(meeting.meeting_app, meeting.title.value_or(""), "audio", meeting.meeting_start);
}

// The meeting read back after a change (or for GET): 404 when it cannot be read, or when the
// pipe run asking may not see it.
base::Task<HttpResponse> meeting_answer(db::DatabaseManager& database, std::int64_t id,
                                        std::shared_ptr<const server::PipePermissions> limits = nullptr) {
  auto reading = db::get_meeting(database, id);
  auto meeting = co_await std::move(reading);
  if (!meeting) co_return api::error_answer(404, "meeting not found: " + meeting.error().message);
  if (limits && limits->limits_data() && !meeting_within_limits(*limits, *meeting)) {
    co_return api::error_answer(404, "meeting not found");
  }
  co_return api::json_answer(*meeting);
}

std::optional<std::int64_t> manual_slot(server::ActiveMeetingCell& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.id;
}

}  // namespace

bool is_stored_meeting_time(std::string_view text) {
  // "2025-01-31T09:00:00.000Z": the one fixed width that sorts as text in time order.
  if (text.size() != 24 || text[10] != 'T' || text[19] != '.' || text[23] != 'Z') return false;
  auto parsed = base::parse_rfc3339(text);
  return parsed && db::meeting_time_text(*parsed) == text;
}

base::Task<HttpResponse> list_meetings_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto query = read_query_request<api::ListMeetingsRequest>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();
  const std::uint32_t limit = std::min(query->limit, kMaxMeetingPage);
  const auto& limits = request.pipe_permissions;
  const bool limited = limits && limits->limits_data();
  // A run whose data is limited reads the newest meetings from the first, keeps those it may
  // see and pages them, so the page is full of rows it may see.
  auto listing = db::list_meetings(*state->db, std::move(query->start_time), std::move(query->end_time),
                                   limited ? limited_scan_rows(limit, query->offset) : limit,
                                   limited ? 0 : query->offset);
  auto meetings = co_await std::move(listing);
  if (!meetings) co_return api::error_answer(500, meetings.error().message);
  if (limited) {
    std::erase_if(*meetings, [&](const db::MeetingRecord& m) { return !meeting_within_limits(*limits, m); });
    *meetings = page_of(std::move(*meetings), limit, query->offset);
  }
  co_return api::json_answer(*meetings);
}

base::Task<HttpResponse> get_meeting_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto id = path_i64(request, "id");
  if (!id) co_return std::move(id.error());
  if (!state->db) co_return no_database_answer();
  auto answering = meeting_answer(*state->db, *id, request.pipe_permissions);
  co_return co_await std::move(answering);
}

base::Task<HttpResponse> update_meeting_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto id = path_i64(request, "id");
  if (!id) co_return std::move(id.error());
  auto body = read_json_request<api::UpdateMeetingRequest>(request);
  if (!body) co_return std::move(body.error());
  for (const auto& [name, value] : {std::pair{"meeting_start", &body->meeting_start},
                                    std::pair{"meeting_end", &body->meeting_end}}) {
    if (*value && !is_stored_meeting_time(**value)) {
      co_return api::error_answer(400, std::string(name) + " must be a UTC time like 2025-01-31T09:00:00.000Z, got '" +
                                           **value + "'");
    }
  }
  if (!state->db) co_return no_database_answer();
  db::MeetingUpdate update{std::move(body->meeting_start), std::move(body->meeting_end), std::move(body->title),
                           std::move(body->attendees), std::move(body->meeting_app)};
  auto updating = db::update_meeting(*state->db, *id, std::move(update));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api::error_answer(500, updated.error().message);
  auto answering = meeting_answer(*state->db, *id);
  co_return co_await std::move(answering);
}

base::Task<HttpResponse> delete_meeting_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto id = path_i64(request, "id");
  if (!id) co_return std::move(id.error());
  if (!state->db) co_return no_database_answer();
  auto deleting = db::delete_meeting(*state->db, *id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return api::error_answer(500, deleted.error().message);
  co_return deleted_answer(*deleted);
}

base::Task<HttpResponse> bulk_delete_meetings_handler(std::shared_ptr<ServerState> state,
                                                      server::HttpRequest& request) {
  auto body = read_json_request<api::BulkDeleteMeetingsRequest>(request);
  if (!body) co_return std::move(body.error());
  if (body->ids.empty()) co_return api::error_answer(400, "at least 1 meeting id is required");
  if (!state->db) co_return no_database_answer();
  std::uint64_t total = 0;
  for (std::int64_t id : body->ids) {
    auto deleting = db::delete_meeting(*state->db, id);
    auto deleted = co_await std::move(deleting);
    if (!deleted) {
      co_return api::error_answer(500, "failed to delete meeting " + std::to_string(id) + ": " + deleted.error().message);
    }
    total += *deleted;
  }
  co_return deleted_answer(total);
}

base::Task<HttpResponse> start_meeting_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto body = read_json_request<api::StartMeetingRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  auto inserting = db::insert_meeting(*state->db, std::move(body->app), "manual", std::move(body->title),
                                      std::move(body->attendees));
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return api::error_answer(500, inserted.error().message);
  {
    std::lock_guard lock(state->active_meeting_id->mutex);
    state->active_meeting_id->id = *inserted;
  }
  meeting_routes_log()->info("manual meeting started (id={})", *inserted);
  auto answering = meeting_answer(*state->db, *inserted);
  co_return co_await std::move(answering);
}

base::Task<HttpResponse> stop_meeting_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  (void)request;
  const std::optional<std::int64_t> id = manual_slot(*state->active_meeting_id);
  if (!id) co_return api::error_answer(400, "no active manual meeting");
  if (!state->db) co_return no_database_answer();
  auto ending = db::end_meeting(*state->db, *id);
  auto ended = co_await std::move(ending);
  if (!ended) co_return api::error_answer(500, ended.error().message);
  {
    // A start that completed meanwhile put its own meeting in the slot: that one keeps running.
    std::lock_guard lock(state->active_meeting_id->mutex);
    if (state->active_meeting_id->id == id) state->active_meeting_id->id.reset();
  }
  meeting_routes_log()->info("manual meeting stopped (id={})", *id);
  auto answering = meeting_answer(*state->db, *id);
  co_return co_await std::move(answering);
}

base::Task<HttpResponse> merge_meetings_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto body = read_json_request<api::MergeMeetingsRequest>(request);
  if (!body) co_return std::move(body.error());
  if (body->ids.size() < 2) co_return api::error_answer(400, "at least 2 meeting ids are required to merge");
  if (!state->db) co_return no_database_answer();
  auto merging = db::merge_meetings(*state->db, std::move(body->ids));
  auto merged = co_await std::move(merging);
  if (!merged) {
    co_return api::error_answer(merged.error().code == base::ErrorCode::kNotFound ? 404 : 500,
                                merged.error().message);
  }
  co_return api::json_answer(*merged);
}

base::Result<void> register_meeting_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("GET", "/meetings", list_meetings_handler); !r) return r;
  if (auto r = routes.add("POST", "/meetings/merge", merge_meetings_handler); !r) return r;
  if (auto r = routes.add("POST", "/meetings/bulk-delete", bulk_delete_meetings_handler); !r) return r;
  if (auto r = routes.add("POST", "/meetings/start", start_meeting_handler); !r) return r;
  if (auto r = routes.add("POST", "/meetings/stop", stop_meeting_handler); !r) return r;
  if (auto r = routes.add("GET", "/meetings/:id", get_meeting_handler); !r) return r;
  if (auto r = routes.add("DELETE", "/meetings/:id", delete_meeting_handler); !r) return r;
  return routes.add("PUT", "/meetings/:id", update_meeting_handler);
}

}  // namespace glimmerbox::engine::routes
