#pragma once
// The speaker endpoints: finding, renaming, listing, hiding, deleting, merging and comparing
// the speakers that transcription tells apart by voice, and moving one audio chunk to another
// speaker with its undo. The database work is db/speakers.h; these handlers read the request,
// call it and write the answer. Log target "glimmerbox_engine::routes::speakers".
//
//   GET  /speakers/search?name=        named speakers by name prefix; 500 "failed to search
//                                      speakers: <e>"
//   POST /speakers/update              {id, name?, metadata?}; the stored speaker; 500 <e>, or
//                                      "failed to get speaker <id>: <e>" for the final read
//   GET  /speakers/unnamed?limit=&offset=&speaker_ids=   unnamed speakers, metadata rewritten
//                                      as compact JSON with sorted keys; 500 <e>
//   POST /speakers/hallucination       {speaker_id}; {"success": true}; 500 "failed to mark
//                                      hallucination: <e>"
//   POST /speakers/delete              {id}; {"success": true}; 500 <e>
//   POST /speakers/merge               {speaker_to_keep_id, speaker_to_merge_id};
//                                      {"success": true}; errors carry both ids: 400 when they
//                                      are equal, 500 when the kept speaker does not exist
//                                      (nothing changed) or the database fails
//   GET  /speakers/similar?speaker_id=&limit=   speakers with a close voice, nearest first
//   POST /speakers/reassign            {audio_chunk_id, new_speaker_name, propagate_similar?}
//   POST /speakers/undo-reassign       {old_assignments}; {"restored": n}
// Every error body is {"error": text} (the merge adds the two ids); malformed requests get the
// standard readers' refusals before any database work.
//
// Stateless; any number of requests at once (each write is its own immediate transaction).

#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

using SpeakerHandler = base::Task<server::HttpResponse>(std::shared_ptr<server::ServerState>, server::HttpRequest&);

SpeakerHandler search_speakers_handler;
SpeakerHandler update_speaker_handler;
SpeakerHandler get_unnamed_speakers_handler;
SpeakerHandler mark_as_hallucination_handler;
SpeakerHandler delete_speaker_handler;
SpeakerHandler merge_speakers_handler;
SpeakerHandler get_similar_speakers_handler;
SpeakerHandler reassign_speaker_handler;
SpeakerHandler undo_speaker_reassign_handler;

// Registers the nine routes above, in route-table order.
[[nodiscard]] base::Result<void> register_speaker_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
