#include "glimmerbox/engine/routes/speaker_routes.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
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

// A speaker id that names no row is the caller's mistake (404); other failures are ours.
unsigned lookup_status(const base::Error& error) { return error.code == base::ErrorCode::kNotFound ? 404 : 500; }

std::string speaker_lookup_text(std::int64_t id, const base::Error& error) {
  if (error.code == base::ErrorCode::kNotFound) return "speaker " + std::to_string(id) + " not found";
  return "failed to get speaker " + std::to_string(id) + ": " + error.message;
}

// The stored metadata text as compact JSON with every object's keys in byte order; text that
// is not JSON becomes an empty object.
std::string normalised_metadata(const std::string& text) {
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return "{}";
  return base::dump_json(api::sort_json_keys(parsed));
}

// The speakers a pipe run whose data is limited may hear: those with at least one
// transcription inside the run's limits (content type "audio"; audio has no application or
// window, so a run held to applications or windows hears no one). The "audio_samples" of their
// metadata keep only samples of such transcriptions (matched by file and text). Without limits
// on the request the list is returned as it is.
base::Task<base::Result<std::vector<db::Speaker>>> speakers_within_limits(const ServerState& state,
                                                                        const HttpRequest& request,
                                                                        std::vector<db::Speaker> speakers) {
  const auto& limits = request.pipe_permissions;
  if (!limits || !limits->limits_data() || speakers.empty()) co_return speakers;
  std::string ids = "[";
  for (const db::Speaker& speaker : speakers) ids += (ids.size() == 1 ? "" : ",") + std::to_string(speaker.id);
  ids += "]";
  using Heard = std::map<std::int64_t, std::set<std::pair<std::string, std::string>>>;
  auto reading = state.db->read_pool->run([&ids, &limits](db::Connection& c) -> base::Result<Heard> {
    auto statement = c.query(
        "SELECT at.speaker_id, at.timestamp, COALESCE(ac.file_path, ''), COALESCE(at.transcription, '') "
        "FROM audio_transcriptions at LEFT JOIN audio_chunks ac ON ac.id = at.audio_chunk_id "
        "WHERE at.speaker_id IN (SELECT value FROM json_each(?1))",
        ids);
    if (!statement) return base::fail(std::move(statement.error()));
    Heard heard;
    while (true) {
      auto more = statement->step();
      if (!more) return base::fail(std::move(more.error()));
      if (!*more) break;
      const db::Row row = statement->row();
      auto speaker = row.get<std::int64_t>(0);
      auto timestamp = row.get<std::string>(1);
      auto path = row.get<std::string>(2);
      auto text = row.get<std::string>(3);
      if (!speaker || !timestamp || !path || !text) continue;
      if (!limits->allows_stored_row("", "", "audio", *timestamp)) continue;
      heard[*speaker].emplace(std::move(*path), std::move(*text));
    }
    return heard;
  });
  auto heard = co_await std::move(reading);
  if (!heard) co_return base::fail(std::move(heard.error()));
  std::erase_if(speakers, [&](const db::Speaker& speaker) { return !heard->contains(speaker.id); });
  for (db::Speaker& speaker : speakers) {
    nlohmann::ordered_json metadata = nlohmann::ordered_json::parse(speaker.metadata, nullptr, false);
    if (!metadata.is_object()) continue;
    auto samples = metadata.find("audio_samples");
    if (samples == metadata.end() || !samples->is_array()) continue;
    const auto& allowed = heard->at(speaker.id);
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    auto text_at = [](const nlohmann::ordered_json& sample, const char* key) -> std::optional<std::string> {
      if (!sample.is_object()) return std::nullopt;
      auto found = sample.find(key);
      if (found == sample.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    for (auto& sample : *samples) {
      auto path = text_at(sample, "path");
      auto text = text_at(sample, "transcript");
      if (path && text && allowed.contains(std::pair(*path, *text))) kept.push_back(std::move(sample));
    }
    *samples = std::move(kept);
    speaker.metadata = base::dump_json(metadata);
  }
  co_return speakers;
}

}  // namespace

base::Task<HttpResponse> search_speakers_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto query = read_query_request<api::SearchSpeakersRequest>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();
  auto searching = db::search_speakers(*state->db, query->name.value_or(""));
  auto speakers = co_await std::move(searching);
  if (speakers) {
    auto limiting = speakers_within_limits(*state, request, std::move(*speakers));
    speakers = co_await std::move(limiting);
  }
  if (!speakers) co_return api::error_answer(500, "failed to search speakers: " + speakers.error().message);
  co_return api::json_answer(*speakers);
}

base::Task<HttpResponse> update_speaker_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::UpdateSpeakerRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  const std::int64_t id = body->id;
  // An update of a speaker that does not exist would change nothing and then fail to read it
  // back: it is refused first.
  auto checking = db::get_speaker_by_id(*state->db, id);
  if (auto found = co_await std::move(checking); !found) {
    co_return api::error_answer(lookup_status(found.error()), speaker_lookup_text(id, found.error()));
  }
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
  if (!speaker) co_return api::error_answer(lookup_status(speaker.error()), speaker_lookup_text(id, speaker.error()));
  co_return api::json_answer(*speaker);
}

base::Task<HttpResponse> get_unnamed_speakers_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto query = read_query_request<api::GetUnnamedSpeakersRequest>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();
  auto listing = db::get_unnamed_speakers(*state->db, query->limit, query->offset, std::move(query->speaker_ids));
  auto speakers = co_await std::move(listing);
  if (speakers) {
    auto limiting = speakers_within_limits(*state, request, std::move(*speakers));
    speakers = co_await std::move(limiting);
  }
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
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return api::error_answer(500, deleted.error().message);
  co_return success_answer();
}

base::Task<HttpResponse> merge_speakers_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::MergeSpeakersRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  // Merging a speaker into itself would delete it; merging into a speaker that does not exist
  // would move the transcripts to a missing id, and merging one that does not exist would
  // change nothing yet answer success. All are refused before anything changes.
  if (body->speaker_to_keep_id == body->speaker_to_merge_id) {
    co_return merge_error_answer(400, "cannot merge a speaker into itself", *body);
  }
  for (const std::int64_t id : {body->speaker_to_keep_id, body->speaker_to_merge_id}) {
    auto checking = db::get_speaker_by_id(*state->db, id);
    if (auto found = co_await std::move(checking); !found) {
      co_return merge_error_answer(lookup_status(found.error()), speaker_lookup_text(id, found.error()), *body);
    }
  }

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
  if (speakers) {
    auto limiting = speakers_within_limits(*state, request, std::move(*speakers));
    speakers = co_await std::move(limiting);
  }
  if (!speakers) co_return api::error_answer(500, speakers.error().message);
  co_return api::json_answer(*speakers);
}

base::Task<HttpResponse> reassign_speaker_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::ReassignSpeakerRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  auto reassigning = db::reassign_speaker(*state->db, body->audio_chunk_id, std::move(body->new_speaker_name),
                                          body->propagate_similar.value_or(true));
  auto reassigned = co_await std::move(reassigning);
  if (!reassigned) co_return api::error_answer(lookup_status(reassigned.error()), reassigned.error().message);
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
