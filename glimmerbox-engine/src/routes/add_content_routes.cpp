#include "glimmerbox/engine/routes/add_content_routes.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/pii_removal.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/content_import.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/sqlite_error.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/engine/export/frames_to_video.h"
#include "glimmerbox/engine/media/local_media_path.h"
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

// The longest device-name piece of a video file name, bytes: with the time and the random
// part the name stays well under the file system's 255 bytes.
constexpr std::size_t kMaxDeviceFilePiece = 128;

// A failure of the caller's input (a frame file outside the data folder, or not an image) is
// answered 4xx; the rest are the engine's.
unsigned frames_status(const base::Error& error) {
  switch (error.code) {
    case base::ErrorCode::kPermissionDenied: return 403;
    case base::ErrorCode::kInvalidInput: return 400;
    default: return 500;
  }
}

// Below this much free space a write that failed is taken for one the full disk failed: ffmpeg
// and the file system say so only in their own words.
constexpr std::uint64_t kFullDiskBytes = std::uint64_t{1} << 20;

// The answer to a write that failed because the disk holding the data folder is full: 507,
// naming the disk, instead of a 500 in the failing tool's words. None while the disk has room.
// Asked before the failed write's leftovers are removed, which would free what it took.
base::Task<std::optional<api::HandlerError>> full_disk_answer(const ServerState& state, const base::Error& error) {
  auto measuring = base::spawn_blocking([&state] { return base::available_disk_bytes(state.data_dir); });
  const base::Result<std::uint64_t> free = co_await std::move(measuring);
  if (!db::is_disk_full(error) && !(free && *free < kFullDiskBytes)) co_return std::nullopt;
  add_content_routes_log()->error("content not added: the disk holding {} is full ({})", state.data_dir.string(),
                                  error.message);
  co_return error_object(507, fmt::format("the disk holding the data folder {} is full ({} bytes free): free some "
                                          "space on it and add the content again",
                                          state.data_dir.string(), free ? *free : 0));
}

// Every frame file, checked before anything is written: inside the data folder (the request
// names files on this machine, and nothing outside the folder may be read for it) and an
// existing regular file.
base::Result<void> check_frame_files(const std::filesystem::path& data_dir, const std::vector<FrameContent>& frames) {
  auto root = media::LocalMediaPath::canonical_folder(data_dir);
  if (!root) return base::fail(std::move(root.error()));
  for (const FrameContent& frame : frames) {
    auto path = media::LocalMediaPath::resolve_in(*root, frame.file_path);
    if (!path) return base::fail(std::move(path.error()));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path->path(), ec)) {
      return base::fail(base::ErrorCode::kInvalidInput, "frame file does not exist: " + frame.file_path);
    }
  }
  return {};
}

db::ImportedVideo imported_video(std::string file_path, const std::string& device_name,
                                 const std::vector<FrameContent>& frames) {
  db::ImportedVideo video{std::move(file_path), device_name, 0.5, {}};
  for (const FrameContent& frame : frames) {
    db::ImportedFrame row{frame.timestamp, frame.app_name, frame.window_name, {}, {}};
    if (frame.tags) row.tags = *frame.tags;
    if (frame.ocr_results) {
      for (const api::content::OCRResult& ocr : *frame.ocr_results) {
        row.ocr_texts.emplace_back(ocr.text, ocr.text_json.value_or(""));
      }
    }
    video.frames.push_back(std::move(row));
  }
  return video;
}

// Frames in: the files checked, the video written, then every row in one transaction. A
// failure at any step removes what the import made (the file, and the rows with their
// transaction), so nothing is left of a failed import.
base::Task<api::HandlerResult<void>> import_frames(std::shared_ptr<ServerState> state, const std::string& device_name,
                                                   std::vector<FrameContent> frames) {
  const std::filesystem::path folder = state->data_dir / "data";
  auto checking = base::spawn_blocking([&] { return check_frame_files(state->data_dir, frames); });
  if (auto checked = co_await std::move(checking); !checked) {
    add_content_routes_log()->error("Failed to write frames to video file {}: {}", folder.string(),
                                    checked.error().message);
    co_return std::unexpected(error_object(frames_status(checked.error()),
                                           "Failed to write frames to video: " + checked.error().message));
  }
  // The file is created (empty, exclusively) first, so two imports in the same second never
  // share a file.
  auto path_task = base::spawn_blocking([&folder, &device_name, &state] {
    return exports::create_unique_video_path(folder, device_file_name(device_name), state->data_dir);
  });
  auto path = co_await std::move(path_task);
  if (!path) {
    auto disk_check = full_disk_answer(*state, path.error());
    auto full = co_await std::move(disk_check);
    if (full) co_return std::unexpected(std::move(*full));
    add_content_routes_log()->error("Failed to write frames to video file {}: {}", folder.string(), path.error().message);
    co_return std::unexpected(error_object(500, "Failed to write frames to video: " + path.error().message));
  }
  const std::string file_path = path->string();
  auto remove_file = [&] {
    return base::spawn_blocking([&] {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    });
  };

  std::shared_ptr<exports::FramesToVideoWriter> writer = state->frames_to_video;
  if (!writer) writer = std::make_shared<exports::FramesToVideoWriter>(state->data_dir);
  auto writing = writer->write_frames_to_video(frames, *path, kImportVideoFps);
  if (auto written = co_await std::move(writing); !written) {
    auto disk_check = full_disk_answer(*state, written.error());
    auto full = co_await std::move(disk_check);
    co_await remove_file();
    if (full) co_return std::unexpected(std::move(*full));
    add_content_routes_log()->error("Failed to write frames to video file {}: {}", file_path, written.error().message);
    co_return std::unexpected(error_object(frames_status(written.error()),
                                           "Failed to write frames to video: " + written.error().message));
  }

  auto importing = db::import_video(*state->db, imported_video(file_path, device_name, frames));
  auto imported = co_await std::move(importing);
  if (!imported) {
    auto disk_check = full_disk_answer(*state, imported.error());
    auto full = co_await std::move(disk_check);
    co_await remove_file();
    if (full) co_return std::unexpected(std::move(*full));
    add_content_routes_log()->error("Failed to insert video chunk for device {}: {}", device_name,
                                    imported.error().message);
    co_return std::unexpected(error_object(500, "Failed to insert video chunk: " + imported.error().message));
  }
  for (const auto& failure : imported->frame_failures) {
    add_content_routes_log()->error("Failed to add frame content for device {}: {}", device_name,
                                    failure.second.message);
  }
  co_return api::HandlerResult<void>{};
}

// The chunk row and its transcription in one write: a transcription that cannot be stored
// (a full disk, say) leaves no chunk row without it. A blank or duplicate text stores the chunk
// alone.
base::Task<base::Result<void>> store_transcription(std::shared_ptr<ServerState> state, const std::string& device_name,
                                                   const AudioTranscription& audio) {
  const std::string text = state->use_pii_removal ? core::remove_pii(audio.transcription) : audio.transcription;
  auto row_task = db::insert_new_audio_chunk_and_transcription(
      *state->db, "", std::string(db::trim_white_space(text)), -1, audio.transcription_engine,
      db::AudioDevice{device_name, db::DeviceType::kInput}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto row = co_await std::move(row_task);
  if (!row) co_return base::fail(std::move(row.error()));
  co_return base::Result<void>{};
}

}  // namespace

std::string device_file_name(std::string_view device_name) {
  std::string out(base::utf8_prefix(device_name, kMaxDeviceFilePiece));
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
      auto disk_check = full_disk_answer(*state, stored.error());
      auto full = co_await std::move(disk_check);
      if (full) co_return std::unexpected(std::move(*full));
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
  // Frames are read from image files of the data folder, any of which may hold what a limited
  // run may not see; stored under the application the run names, they would come back to it.
  if (request.pipe_permissions && request.pipe_permissions->limits_data() &&
      body->content.content_type == "frames") {
    co_return HttpResponse::text(403, "frames read from files cannot be kept to the limits of this pipe");
  }
  auto result_task = add_to_database(std::move(state), std::move(*body));
  auto result = co_await std::move(result_task);
  co_return api::result_answer(result);
}

base::Result<void> register_add_content_routes(server::RouteRegistrar& routes) {
  return routes.add("POST", "/add", add_to_database_handler);
}

}  // namespace glimmerbox::engine::routes
