#include "glimmerbox/engine/routes/frame_ocr_routes.h"

#include <exception>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/routes/route_inputs.h"
#include "glimmerbox/screen/ocr.h"
#include "handler_error.h"

namespace glimmerbox::engine::routes {

namespace {

using server::HttpRequest;
using server::HttpResponse;
using server::ServerState;

auto frame_ocr_routes_log() { return base::logger("glimmerbox_engine::routes::frames"); }

// The ffmpeg "-q:v" value of frames cut for OCR: near-lossless, since OCR reads small text.
constexpr std::string_view kExtractQuality = "95";

// What a decoding job on the blocking pool hands back: the image, the reader's error, or the
// text of an exception that escaped the job (the task itself failed).
struct TaskFailure {
  std::string message;
};
using DecodeOutcome = std::variant<media::RgbaImage, base::Error, TaskFailure>;

// Reads and decodes an image file. `data_dir` set: the path comes from a database row and must
// lie inside it; unset: the path is one this process made.
DecodeOutcome load_image(std::optional<std::filesystem::path> data_dir, std::string path) noexcept {
  try {
    auto file = data_dir ? media::LocalMediaPath::resolve(*data_dir, path)
                         : base::Result<media::LocalMediaPath>(media::LocalMediaPath::trusted(path));
    if (!file) return std::move(file.error());
    base::Result<std::string> read = media::read_media_file(*file);
    if (!read) return base::Error(read.error().code, "cannot open " + file->text() + ": " + read.error().message);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read->data()), read->size());
    auto image = media::decode_image(bytes);
    if (!image) return std::move(image.error());
    return std::move(*image);
  } catch (const std::exception& e) {
    return TaskFailure{e.what()};
  } catch (...) {
    return TaskFailure{"unknown exception"};
  }
}

// The built-in engine, loaded on first use and kept in `slot`; a failed load is tried again on
// the next request (the language data may be installed meanwhile). Blocking.
base::Result<std::shared_ptr<screen::OcrEngine>> builtin_ocr_engine(ServerState::BuiltinOcr& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.engine) {
    auto made = screen::make_tesseract_ocr_engine();
    if (!made) return base::fail(std::move(made.error()));
    slot.engine = std::move(*made);
  }
  return slot.engine;
}

// OCR of `image` on the blocking pool with the state's engine or the built-in one.
base::Task<base::Result<screen::OcrOutput>> recognise(std::shared_ptr<screen::OcrEngine> engine,
                                                      std::shared_ptr<ServerState::BuiltinOcr> builtin_slot,
                                                      media::RgbaImage image) {
  auto task = base::spawn_blocking([&engine, &builtin_slot, &image]() -> base::Result<screen::OcrOutput> {
    try {
      if (!engine) {
        auto builtin = builtin_ocr_engine(*builtin_slot);
        if (!builtin) return base::fail(std::move(builtin.error()));
        engine = std::move(*builtin);
      }
      screen::RgbaImage frame;
      frame.width = image.width;
      frame.height = image.height;
      frame.pixels = std::move(image.pixels);
      return engine->recognise(frame);
    } catch (const std::exception& e) {
      return base::fail(base::ErrorCode::kInternal, e.what());
    }
  });
  co_return co_await std::move(task);
}

// The frame's image, or the answer explaining why there is none.
base::Task<api::HandlerResult<media::RgbaImage>> frame_image(std::shared_ptr<ServerState> state,
                                                             db::FrameLocation location) {
  if (location.is_snapshot) {
    auto outcome_task = base::spawn_blocking(
        [dir = state->data_dir, path = location.file_path] { return load_image(dir, path); });
    DecodeOutcome outcome = co_await std::move(outcome_task);
    if (auto* failure = std::get_if<TaskFailure>(&outcome)) {
      frame_ocr_routes_log()->error("Spawn blocking failed: {}", failure->message);
      co_return std::unexpected(error_object(500, "Task failed: " + failure->message));
    }
    if (auto* error = std::get_if<base::Error>(&outcome)) {
      frame_ocr_routes_log()->error("Failed to open snapshot {}: {}", location.file_path, error->message);
      co_return std::unexpected(error_object(500, "Failed to load image: " + error->message));
    }
    co_return std::move(std::get<media::RgbaImage>(outcome));
  }

  auto video_task = base::spawn_blocking(
      [&state, &location] { return media::LocalMediaPath::resolve(state->data_dir, location.file_path); });
  auto video = co_await std::move(video_task);
  base::Result<std::string> extracted = base::fail(base::ErrorCode::kInternal, "");
  if (!video) {
    extracted = base::fail(std::move(video.error()));
  } else {
    base::Semaphore::Permit permit = co_await state->frame_extraction_permits->acquire();
    auto extracted_task = media::extract_video_frame_file(*video, location.offset, std::string(kExtractQuality));
    extracted = co_await std::move(extracted_task);
  }
  if (!extracted) {
    frame_ocr_routes_log()->error("Failed to extract frame from video: {}", extracted.error().message);
    co_return std::unexpected(error_object(500, "Video extraction failed: " + extracted.error().message));
  }
  // The cut is read once and removed: no answer serves it again, and a picture of a frame
  // left behind would outlive the frame's delete.
  auto outcome_task = base::spawn_blocking([path = *extracted] {
    DecodeOutcome decoded = load_image(std::nullopt, path);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return decoded;
  });
  DecodeOutcome outcome = co_await std::move(outcome_task);
  if (!std::holds_alternative<media::RgbaImage>(outcome)) {
    co_return std::unexpected(error_object(500, "Failed to load extracted frame from video"));
  }
  co_return std::move(std::get<media::RgbaImage>(outcome));
}

}  // namespace

base::Task<api::HandlerResult<api::FrameTextResponse>> run_frame_ocr(std::shared_ptr<ServerState> state,
                                                                      std::int64_t frame_id) {
  if (!state->db) co_return std::unexpected(error_object(500, "database is not available"));
  db::DatabaseManager& database = *state->db;

  // Stored boxes first: a frame is OCR'd at most once while its boxes give positions.
  auto stored_positions_task = db::get_text_positions(database, frame_id);
  if (auto stored = co_await std::move(stored_positions_task); stored && !stored->empty()) {
    co_return api::FrameTextResponse{frame_id, std::move(*stored)};
  }

  auto location_task = db::get_frame_location(database, frame_id);
  auto location = co_await std::move(location_task);
  if (!location) {
    frame_ocr_routes_log()->error("Failed to get frame {}: {}", frame_id, location.error().message);
    co_return std::unexpected(error_object(500, "DB error: " + location.error().message));
  }
  if (!*location) {
    co_return std::unexpected(
        api::HandlerError{404, nlohmann::ordered_json{{"error", "Frame not found"}, {"frame_id", frame_id}}});
  }

  auto image_task = frame_image(state, std::move(**location));
  auto image = co_await std::move(image_task);
  if (!image) co_return std::unexpected(std::move(image.error()));

  screen::OcrOutput ocr{.text = "", .text_json = "[]", .confidence = std::nullopt};
  auto recognised_task = recognise(state->ocr_engine, state->builtin_ocr, std::move(*image));
  if (auto recognised = co_await std::move(recognised_task); recognised) {
    ocr = std::move(*recognised);
  } else {
    frame_ocr_routes_log()->error("On-demand OCR failed: {}", recognised.error().message);
  }

  // Stored once: a request that ran beside this one and stored first leaves nothing to add.
  if (!ocr.text.empty()) {
    auto stored_task =
        db::store_recognised_ocr_text(database, frame_id, ocr.text, ocr.text_json, db::OcrEngine::tesseract());
    auto stored = co_await std::move(stored_task);
    if (!stored) frame_ocr_routes_log()->debug("Failed to cache on-demand OCR for frame {}: {}", frame_id, stored.error().message);
  }

  auto positions_task = db::get_text_positions(database, frame_id);
  auto positions = co_await std::move(positions_task);
  co_return api::FrameTextResponse{frame_id, positions ? std::move(*positions) : std::vector<db::TextPosition>{}};
}

base::Task<HttpResponse> run_frame_ocr_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto frame_id = frame_id_param(request);
  if (!frame_id) co_return std::move(frame_id.error());
  auto result_task = run_frame_ocr(std::move(state), *frame_id);
  auto result = co_await std::move(result_task);
  co_return api::frame_text_json_response(result);
}

base::Result<void> register_frame_ocr_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("POST", "/frames/:frame_id/text", run_frame_ocr_handler); !r) return r;
  return routes.add("POST", "/frames/:frame_id/ocr", run_frame_ocr_handler);
}

}  // namespace glimmerbox::engine::routes
