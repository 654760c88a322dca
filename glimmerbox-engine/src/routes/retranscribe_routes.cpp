#include "glimmerbox/engine/routes/retranscribe_routes.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {
namespace {

using server::HttpResponse;
using server::ServerState;

constexpr std::uint32_t kSampleRate = 16000;
constexpr std::size_t kMinPromptWordBytes = 3;

const std::shared_ptr<spdlog::logger>& retranscribe_routes_log() {
  static const auto l = base::logger("glimmerbox_engine::routes::retranscribe");
  return l;
}

HttpResponse retranscribe_answer(std::uint64_t processed, const nlohmann::ordered_json& results) {
  nlohmann::ordered_json body;
  body["chunks_processed"] = processed;
  body["transcriptions"] = results;
  return HttpResponse::json(200, body.dump());
}

// The chunk's audio, or nothing (logged) when the chunk is to be skipped. Blocking.
std::optional<std::vector<float>> read_chunk_audio(const std::filesystem::path& data_dir, const db::AudioChunkRow& row) {
  // The path comes from a row: only files inside the data folder are opened.
  auto local = media::LocalMediaPath::resolve(data_dir, row.file_path);
  if (!local) {
    retranscribe_routes_log()->error("failed to decode audio for chunk {}: {}", row.id, local.error().message);
    return std::nullopt;
  }
  std::error_code ec;
  if (!std::filesystem::exists(local->path(), ec)) {
    retranscribe_routes_log()->info("skipping chunk {} — file not found: {}", row.id, row.file_path);
    return std::nullopt;
  }
  auto decoded = audio::decode_audio_file(local->path());
  if (!decoded) {
    retranscribe_routes_log()->error("failed to decode audio for chunk {}: {}", row.id, decoded.error().message);
    return std::nullopt;
  }
  return std::move(decoded->samples);
}

}  // namespace

std::vector<audio_devices::VocabularyWord> retranscribe_vocabulary(
    const std::vector<audio_devices::VocabularyWord>& entries, const std::optional<std::string>& prompt) {
  std::vector<audio_devices::VocabularyWord> out = entries;
  if (!prompt) return out;
  for (const std::string& piece : db::split_white_space(*prompt)) {
    const std::string_view word = db::trim_non_alphanumeric(piece);
    if (word.size() >= kMinPromptWordBytes) out.push_back({std::string(word), std::nullopt});
  }
  return out;
}

base::Task<HttpResponse> retranscribe_handler(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto body = read_json_request<api::RetranscribeRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();

  // 1. The chunks.
  base::Result<std::vector<db::AudioChunkRow>> rows;
  if (body->audio_chunk_ids) {
    retranscribe_routes_log()->info("retranscribe request: {} explicit chunk IDs", body->audio_chunk_ids->size());
    auto querying = db::get_audio_chunks_by_ids(*state->db, *body->audio_chunk_ids);
    rows = co_await std::move(querying);
    if (!rows) {
      retranscribe_routes_log()->error("failed to query audio chunks by IDs: {}", rows.error().message);
      co_return api::error_answer(500, "db query failed: " + rows.error().message);
    }
  } else if (body->start && body->end) {
    retranscribe_routes_log()->info("retranscribe request: {} to {}", base::format_rfc3339(*body->start), base::format_rfc3339(*body->end));
    auto querying = db::get_audio_chunks_in_range(*state->db, *body->start, *body->end);
    rows = co_await std::move(querying);
    if (!rows) {
      retranscribe_routes_log()->error("failed to query audio chunks: {}", rows.error().message);
      co_return api::error_answer(500, "db query failed: " + rows.error().message);
    }
  } else {
    co_return api::error_answer(400, "must provide audio_chunk_ids or start+end time range");
  }
  if (rows->empty()) {
    retranscribe_routes_log()->info("retranscribe: no audio chunks found");
    co_return retranscribe_answer(0, nlohmann::ordered_json::array());
  }
  retranscribe_routes_log()->info("retranscribe: found {} raw rows (may include dupes)", rows->size());

  // 2. The engine: the request's when its name is known, else the configured one.
  const auto service = state->retranscribe;
  audio_devices::TranscriberRequest engine_request = service ? service->configured : audio_devices::TranscriberRequest{};
  if (body->engine) {
    if (auto named = audio_devices::engine_display_name(*body->engine)) engine_request.engine = *named;
  }
  std::vector<audio_devices::VocabularyWord> entries;
  for (const auto& e : body->vocabulary.value_or(std::vector<api::VocabularyEntry>{})) {
    entries.push_back({e.word, e.replacement});
  }
  engine_request.vocabulary = retranscribe_vocabulary(entries, body->prompt);
  const std::string engine_name = engine_request.engine;
  base::Result<audio::TranscribeSamples> transcriber =
      base::fail(base::ErrorCode::kUnavailable, "no speech-to-text engine is built into this program");
  if (service && service->transcribers) {
    auto building = service->transcribers(std::move(engine_request));
    transcriber = co_await std::move(building);
  }
  if (!transcriber) {
    retranscribe_routes_log()->error("failed to create transcription engine for retranscribe: {}", transcriber.error().message);
    co_return api::error_answer(500, "failed to initialize transcription engine: " + transcriber.error().message);
  }

  // 3. The chunks one after another; the first row of a chunk wins.
  std::set<std::int64_t> seen;
  std::uint64_t processed = 0;
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const db::AudioChunkRow& row : *rows) {
    if (!seen.insert(row.id).second) continue;
    const std::filesystem::path data_dir = state->data_dir;
    const db::AudioChunkRow* row_ptr = &row;
    auto reading = base::spawn_blocking([data_dir, row_ptr] { return read_chunk_audio(data_dir, *row_ptr); });
    std::optional<std::vector<float>> samples = co_await std::move(reading);
    if (!samples || samples->empty()) continue;
    const double duration = static_cast<double>(samples->size()) / kSampleRate;
    const std::string device = row.device.value_or("unknown");
    auto transcribing = (*transcriber)(std::move(*samples), kSampleRate, device);
    auto text = co_await std::move(transcribing);
    if (!text) {
      retranscribe_routes_log()->error("STT failed for chunk {}: {}", row.id, text.error().message);
      continue;
    }
    auto storing = db::replace_audio_transcription(*state->db, row.id, *text, engine_name, device,
                                                   row.is_input_device.value_or(false), row.timestamp, duration,
                                                   std::nullopt);
    auto stored = co_await std::move(storing);
    if (!stored) {
      retranscribe_routes_log()->error("failed to update transcription for chunk {}: {}", row.id, stored.error().message);
      continue;
    }
    nlohmann::ordered_json entry;
    entry["audio_chunk_id"] = row.id;
    entry["new_text"] = *text;
    entry["old_text"] = row.transcription ? nlohmann::ordered_json(*row.transcription) : nlohmann::ordered_json();
    results.push_back(std::move(entry));
    ++processed;
  }
  retranscribe_routes_log()->info("retranscribe complete: {} chunks processed, {} transcription results", processed, results.size());
  co_return retranscribe_answer(processed, results);
}

base::Result<void> register_retranscribe_routes(server::RouteRegistrar& routes) {
  return routes.add("POST", "/audio/retranscribe", retranscribe_handler);
}

}  // namespace glimmerbox::engine::routes
