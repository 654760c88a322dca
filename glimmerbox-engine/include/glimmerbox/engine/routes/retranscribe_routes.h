#pragma once
// POST /audio/retranscribe: speech-to-text again over recorded chunks, replacing their stored
// transcription. Log target "glimmerbox_engine::routes::retranscribe".
//
//   body RetranscribeRequest: audio_chunk_ids (wins, even empty) or start + end (inclusive);
//        engine (request name; absent or unknown: the configured engine), vocabulary, prompt
//        (its words of 3 bytes or more, stripped of non-alphanumerics at both ends, join the
//        vocabulary)
//   200  {"chunks_processed": n, "transcriptions": [{"audio_chunk_id", "new_text", "old_text"}]}
//   400  {"error": "must provide audio_chunk_ids or start+end time range"}
//   500  {"error": "db query failed: <e>"} or "failed to initialize transcription engine: <e>"
//
// One transcriber is built for the request; the chunks are handled one after another, and a
// chunk that fails at any step (file missing or outside the data folder, decode, transcription,
// store) is skipped and logged. Chunks imported from other devices (cloud:// paths) are never
// selected. The write replaces every transcription of the chunk with one row without speaker.

#include <memory>
#include <optional>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/audio/transcribers.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

// What the route knows of the engine's speech settings, fixed per engine build.
struct RetranscribeService {
  // The configured engine and its settings; `engine` is replaced by the request's choice and
  // `vocabulary` by the request's words (the settings' own vocabulary is not added).
  audio_devices::TranscriberRequest configured;
  // Null: no engine is built into this program, and every request that finds chunks fails.
  audio_devices::TranscriberFactory transcribers;
};

// The request's vocabulary followed by the words of `prompt`.
[[nodiscard]] std::vector<audio_devices::VocabularyWord> retranscribe_vocabulary(
    const std::vector<audio_devices::VocabularyWord>& entries, const std::optional<std::string>& prompt);

base::Task<server::HttpResponse> retranscribe_handler(std::shared_ptr<server::ServerState> state,
                                                      server::HttpRequest& request);

[[nodiscard]] base::Result<void> register_retranscribe_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
