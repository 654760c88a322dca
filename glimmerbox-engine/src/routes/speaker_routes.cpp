#include "glimmerbox/engine/routes/speaker_routes.h"

#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/speakers.h"
#include "glimmerbox/engine/api/documented_answers.h"
#include "glimmerbox/engine/api/query_records.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/api/speaker_types.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {
namespace {

using server::HttpRequest;
using server::HttpResponse;
using server::ServerState;

HttpResponse success_answer() {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["success"] = true;
  return server::json_document_answer(200, std::move(body));
}

// The merge's error body names the two ids of the request beside the message (keys in byte
// order, as every generic error object).
HttpResponse merge_error_answer(unsigned status, const std::string& message, const api::MergeSpeakersRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = message;
  body["speaker_to_keep_id"] = request.speaker_to_keep_id;
  body["speaker_to_merge_id"] = request.speaker_to_merge_id;
  return api::json_error_answer(status, body);
}

// The stored metadata text as compact JSON with every object's keys in byte order; text that
// is not JSON becomes an empty object.
std::string normalised_metadata(const std::string& text) {
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return "{}";
  return base::dump_json(api::sort_json_keys(parsed));
}

}  // namespace

base::Task<HttpResponse> search_speakers_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto query = read_query_request<api::SearchSpeakersRequest>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();
  auto searching = db::search_speakers(*state->db, query->name.value_or(""));
  auto speakers = co_await std::move(searching);
  if (!speakers) co_return api::error_answer(500, "failed to search speakers: " + speakers.error().message);
  co_return api::json_answer(*speakers);
}

base::Task<HttpResponse> update_speaker_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::UpdateSpeakerRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  const std::int64_t id = body->id;
  if (body->name) {
    auto renaming = db::update_speaker_name(*state->db, id, std::move(*body->name));
    if (auto renamed = co_await std::move(renaming); !renamed) co_return api::error_answer(500, renamed.error().message);
  }
  if (body->metadata) {
    auto updating = db::update_speaker_metadata(*state->db, id, std::move(*body->metadata));
    if (auto updated = co_await std::move(updating); !updated) co_return api::error_answer(500, updated.error().message);
  }
  auto reading = db::get_speaker_by_id(*state->db, id);
  auto speaker = co_await std::move(reading);
  if (!speaker) {
    co_return api::error_answer(500, "failed to get speaker " + std::to_string(id) + ": " + speaker.error().message);
  }
  co_return api::json_answer(*speaker);
}

base::Task<HttpResponse> get_unnamed_speakers_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto query = read_query_request<api::GetUnnamedSpeakersRequest>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();
  auto listing = db::get_unnamed_speakers(*state->db, query->limit, query->offset, std::move(query->speaker_ids));
  auto speakers = co_await std::move(listing);
  if (!speakers) co_return api::error_answer(500, speakers.error().message);
  for (db::Speaker& speaker : *speakers) speaker.metadata = normalised_metadata(speaker.metadata);
  co_return api::json_answer(*speakers);
}

base::Task<HttpResponse> mark_as_hallucination_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::MarkAsHallucinationRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  auto marking = db::mark_speaker_as_hallucination(*state->db, body->speaker_id);
  if (auto marked = co_await std::move(marking); !marked) {
    co_return api::error_answer(500, "failed to mark hallucination: " + marked.error().message);
  }
  co_return success_answer();
}

base::Task<HttpResponse> delete_speaker_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::DeleteSpeakerRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  auto deleting = db::delete_speaker(*state->db, body->id);
  if (auto deleted = co_await std::move(deleting); !deleted) co_return api::error_answer(500, deleted.error().message);
  co_return success_answer();
}

base::Task<HttpResponse> merge_speakers_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::MergeSpeakersRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  // Merging a speaker into itself would delete it; merging into a speaker that does not exist
  // would move the transcripts to a missing id. Both are refused before anything changes.
  if (body->speaker_to_keep_id == body->speaker_to_merge_id) {
    co_return merge_error_answer(400, "cannot merge a speaker into itself", *body);
  }
  auto checking = db::get_speaker_by_id(*state->db, body->speaker_to_keep_id);
  if (auto kept = co_await std::move(checking); !kept) co_return merge_error_answer(500, kept.error().message, *body);

  auto merging = db::merge_speakers(*state->db, body->speaker_to_keep_id, body->speaker_to_merge_id);
  if (auto merged = co_await std::move(merging); !merged) {
    co_return merge_error_answer(500, merged.error().message, *body);
  }
  auto reading = db::get_speaker_by_id(*state->db, body->speaker_to_keep_id);
  if (auto kept = co_await std::move(reading); !kept) co_return merge_error_answer(500, kept.error().message, *body);
  co_return success_answer();
}

base::Task<HttpResponse> get_similar_speakers_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto query = read_query_request<api::GetSimilarSpeakersRequest>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();
  auto finding = db::get_similar_speakers(*state->db, query->speaker_id, query->limit);
  auto speakers = co_await std::move(finding);
  if (!speakers) co_return api::error_answer(500, speakers.error().message);
  co_return api::json_answer(*speakers);
}

base::Task<HttpResponse> reassign_speaker_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::ReassignSpeakerRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  auto reassigning = db::reassign_speaker(*state->db, body->audio_chunk_id, std::move(body->new_speaker_name),
                                          body->propagate_similar);
  auto reassigned = co_await std::move(reassigning);
  if (!reassigned) co_return api::error_answer(500, reassigned.error().message);
  co_return api::json_answer(*reassigned);
}

base::Task<HttpResponse> undo_speaker_reassign_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::UndoSpeakerReassignRequest>(request);
  if (!body) co_return std::move(body.error());
  std::uint64_t restored = 0;
  if (!body->old_assignments.empty()) {
    if (!state->db) co_return no_database_answer();
    auto undoing = db::undo_speaker_reassign(*state->db, std::move(body->old_assignments));
    auto undone = co_await std::move(undoing);
    if (!undone) co_return api::error_answer(500, undone.error().message);
    restored = *undone;
  }
  co_return api::json_answer(api::UndoSpeakerReassignResponse{restored});
}

base::Result<void> register_speaker_routes(server::RouteRegistrar& routes) {
  struct Route {
    const char* method;
    const char* path;
    SpeakerHandler* handler;
  };
  constexpr Route kRoutes[] = {
      {"GET", "/speakers/unnamed", get_unnamed_speakers_handler},
      {"POST", "/speakers/update", update_speaker_handler},
      {"GET", "/speakers/search", search_speakers_handler},
      {"POST", "/speakers/delete", delete_speaker_handler},
      {"POST", "/speakers/hallucination", mark_as_hallucination_handler},
      {"POST", "/speakers/merge", merge_speakers_handler},
      {"GET", "/speakers/similar", get_similar_speakers_handler},
      {"POST", "/speakers/reassign", reassign_speaker_handler},
      {"POST", "/speakers/undo-reassign", undo_speaker_reassign_handler},
  };
  for (const Route& route : kRoutes) {
    if (auto r = routes.add(route.method, route.path, route.handler); !r) return r;
  }
  return {};
}

}  // namespace glimmerbox::engine::routes
