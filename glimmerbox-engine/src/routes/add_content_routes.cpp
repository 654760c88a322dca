#include "glimmerbox/engine/routes/add_content_routes.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/pii_removal.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/db/tag_queries.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/engine/export/frames_to_video.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/server_state.h"
#include "handler_error.h"
#include "route_request.h"

namespace glimmerbox::engine::routes {

namespace {

using api::content::AddContentRequest;
using api::content::AddContentResponse;
using api::content::AudioTranscription;
using api::content::FrameContent;
using server::HttpRequest;
using server::HttpResponse;
using server::ServerState;

auto add_content_routes_log() { return base::logger("glimmerbox_engine::routes::content"); }

// Imported frames are encoded at this rate, though their chunk row says 0.5 like captured ones.
constexpr double kImportVideoFps = 30.0;

// One frame's rows: the frame, its OCR texts, its tags. The first failure ends the frame.
base::Task<base::Result<void>> store_frame(db::DatabaseManager& database, const std::string& device_name,
                                           const FrameContent& frame) {
  auto frame_id_task = db::insert_frame(database, device_name, frame.timestamp, std::nullopt, std::nullopt,
                                            frame.app_name, frame.window_name, false);
  auto frame_id = co_await std::move(frame_id_task);
  if (!frame_id) co_return base::fail(std::move(frame_id.error()));
  // No row was created: the device's chunk vanished after the import made it. Texts and tags
  // would have no frame to belong to.
  if (*frame_id == 0) co_return base::fail(base::ErrorCode::kNotFound, "no video chunk for the device");
  if (frame.ocr_results) {
    for (const api::content::OCRResult& ocr : *frame.ocr_results) {
      auto stored_task = db::insert_ocr_text(database, *frame_id, ocr.text, ocr.text_json.value_or(""),
                                                 db::OcrEngine::tesseract());
      auto stored = co_await std::move(stored_task);
      if (!stored) co_return stored;
    }
  }
  if (frame.tags) {
    auto tagged_task = db::add_tags(database, *frame_id, db::TagContentType::kVision, *frame.tags);
    auto tagged = co_await std::move(tagged_task);
    if (!tagged) co_return tagged;
  }
  co_return base::Result<void>{};
}

base::Task<api::HandlerResult<void>> import_frames(std::shared_ptr<ServerState> state, const std::string& device_name,
                                                   std::vector<FrameContent> frames) {
  db::DatabaseManager& database = *state->db;
  // The file is created (empty, exclusively) before its chunk row, so two imports in the same
  // second never share a file.
  const std::filesystem::path folder = state->data_dir / "data";
  auto path_task = base::spawn_blocking(
      [&folder, &device_name] { return exports::create_unique_video_path(folder, device_file_name(device_name)); });
  auto path = co_await std::move(path_task);
  if (!path) {
    add_content_routes_log()->error("Failed to write frames to video file {}: {}", folder.string(), path.error().message);
    co_return std::unexpected(error_object(500, "Failed to write frames to video: " + path.error().message));
  }
  const std::string file_path = path->string();

  auto chunk_task = db::insert_video_chunk(database, file_path, device_name);
  auto chunk = co_await std::move(chunk_task);
  if (!chunk) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    add_content_routes_log()->error("Failed to insert video chunk for device {}: {}", device_name, chunk.error().message);
    co_return std::unexpected(error_object(500, "Failed to insert video chunk: " + chunk.error().message));
  }

  std::shared_ptr<exports::FramesToVideoWriter> writer = state->frames_to_video;
  if (!writer) writer = std::make_shared<exports::FramesToVideoWriter>(state->data_dir);
  auto written = co_await writer->write_frames_to_video(frames, *path, kImportVideoFps);
  if (!written) {
    add_content_routes_log()->error("Failed to write frames to video file {}: {}", file_path, written.error().message);
    co_return std::unexpected(error_object(500, "Failed to write frames to video: " + written.error().message));
  }

  for (const FrameContent& frame : frames) {
    auto stored_task = store_frame(database, device_name, frame);
    auto stored = co_await std::move(stored_task);
    if (!stored) add_content_routes_log()->error("Failed to add frame content for device {}: {}", device_name, stored.error().message);
  }
  co_return api::HandlerResult<void>{};
}

base::Task<base::Result<void>> store_transcription(std::shared_ptr<ServerState> state, const std::string& device_name,
                                                   const AudioTranscription& audio) {
  db::DatabaseManager& database = *state->db;
  const std::string text = state->use_pii_removal ? core::remove_pii(audio.transcription) : audio.transcription;
  auto chunk_task = db::insert_audio_chunk(database, "", std::nullopt);
  auto chunk = co_await std::move(chunk_task);
  if (!chunk) co_return base::fail(std::move(chunk.error()));
  const std::string trimmed(db::trim_white_space(text));
  if (trimmed.empty()) co_return base::Result<void>{};
  auto duplicate_task = db::is_cross_device_duplicate(database, trimmed);
  auto duplicate = co_await std::move(duplicate_task);
  if (!duplicate) co_return base::fail(std::move(duplicate.error()));
  if (*duplicate) co_return base::Result<void>{};
  auto row_task = db::insert_audio_transcription(
      database, *chunk, trimmed, -1, audio.transcription_engine, db::AudioDevice{device_name, db::DeviceType::kInput},
      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto row = co_await std::move(row_task);
  if (!row) co_return base::fail(std::move(row.error()));
  co_return base::Result<void>{};
}

}  // namespace

std::string device_file_name(std::string_view device_name) {
  std::string out(device_name);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

base::Task<api::HandlerResult<AddContentResponse>> add_to_database(std::shared_ptr<ServerState> state,
                                                                    AddContentRequest request) {
  const std::string& kind = request.content.content_type;
  if (kind != "frames" && kind != "transcription") {
    add_content_routes_log()->error("Unknown content type: {}", kind);
    co_return std::unexpected(error_object(400, "Unsupported content type"));
  }
  if (!state->db) co_return std::unexpected(error_object(500, "database is not available"));

  std::vector<std::string> messages;
  auto& data = request.content.data.value;
  if (kind == "frames") {
    auto* frames = std::get_if<std::vector<FrameContent>>(&data);
    if (frames != nullptr && !frames->empty()) {
      auto imported_task = import_frames(state, request.device_name, std::move(*frames));
      auto imported = co_await std::move(imported_task);
      if (!imported) co_return std::unexpected(std::move(imported.error()));
      messages.emplace_back("Frames added successfully");
    }
  } else if (auto* audio = std::get_if<AudioTranscription>(&data)) {
    auto stored_task = store_transcription(state, request.device_name, *audio);
    auto stored = co_await std::move(stored_task);
    if (!stored) {
      add_content_routes_log()->error("Failed to add transcription for device {}: {}", request.device_name, stored.error().message);
      co_return std::unexpected(error_object(500, "Failed to add transcription: " + stored.error().message));
    }
    messages.emplace_back("Transcription added successfully");
  }
  co_return AddContentResponse{true, fmt::format("{}", fmt::join(messages, ", "))};
}

base::Task<HttpResponse> add_to_database_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<AddContentRequest>(request);
  if (!body) co_return std::move(body.error());
  auto result_task = add_to_database(std::move(state), std::move(*body));
  auto result = co_await std::move(result_task);
  co_return api::result_answer(result);
}

base::Result<void> register_add_content_routes(server::RouteRegistrar& routes) {
  return routes.add("POST", "/add", add_to_database_handler);
}

}  // namespace glimmerbox::engine::routes
