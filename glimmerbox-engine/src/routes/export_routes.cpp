#include "glimmerbox/engine/routes/export_routes.h"

#include "glimmerbox/engine/routes/pipe_limits.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/endpoint_queries.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/db/json_f32.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/export/frames_to_video.h"
#include "glimmerbox/engine/media/high_quality_frame.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/server_state.h"
#include "route_request.h"

namespace glimmerbox::engine::routes {

namespace fs = std::filesystem;
using api::content::FrameContent;
using server::HttpRequest;
using server::HttpResponse;
using server::ServerState;
using server::WebSocket;
using server::WsMessage;

namespace {

auto export_routes_log() { return base::logger("glimmerbox_engine::routes::streaming"); }

std::string too_many_frames_text(std::size_t count) {
  return fmt::format("Too many frames ({}). Maximum is {}. Use a shorter time range or lower fps.", count,
                     kMaxExportFrames);
}

// "20250131_120000": the export file's time stamp, UTC.
std::string export_stamp(base::Timestamp now) {
  const std::string text = base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(now));
  // "2025-01-31T12:00:00+00:00"
  return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) + "_" + text.substr(11, 2) + text.substr(14, 2) +
         text.substr(17, 2);
}

// A new empty file "glimmerbox_export_<stamp>.mp4" in `folder`, created exclusively; when two
// exports start encoding in the same second the later one gets "_2", "_3", ... so neither
// overwrites the other's video. Blocking.
base::Result<fs::path> create_export_file(const fs::path& folder, base::Timestamp now) {
  const std::string stamp = export_stamp(now);
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const fs::path path = folder / (attempt == 1 ? fmt::format("glimmerbox_export_{}.mp4", stamp)
                                                 : fmt::format("glimmerbox_export_{}_{}.mp4", stamp, attempt));
    auto created = base::create_new_file(path, {.mode = 0600});
    if (created) return path;
    if (created.error().code != base::ErrorCode::kAlreadyExists) return base::fail(created.error());
  }
  return base::fail(base::ErrorCode::kAlreadyExists, "no free export file name in " + folder.string());
}

// The private work folder of one export and its "frames" sub-folder. It lies under the data
// folder because the video writer reads only files inside it; mkdtemp makes it unique and
// readable by this user alone.
struct WorkFolder {
  fs::path root;
  fs::path frames;
};

base::Result<fs::path> make_work_root(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path parent = data_dir / "tmp";
  fs::create_directories(parent, ec);
  if (ec) return base::fail(base::ErrorCode::kIo, ec.message());
  std::string pattern = (parent / "export-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::fail(base::ErrorCode::kIo, std::generic_category().message(errno));
  }
  return fs::path(pattern);
}

base::Result<fs::path> make_frames_folder(const fs::path& root) {
  std::error_code ec;
  fs::path frames = root / "frames";
  fs::create_directories(frames, ec);
  if (ec) return base::fail(base::ErrorCode::kIo, ec.message());
  return frames;
}

base::Task<void> remove_work_folder(fs::path root) {
  if (root.empty()) co_return;
  std::error_code ec = co_await base::spawn_blocking([&root] {
    std::error_code error;
    fs::remove_all(root, error);
    return error;
  });
  if (ec) export_routes_log()->warn("failed to remove export work folder {}: {}", root.string(), ec.message());
}

// What one frame id gave: the image to encode, or why it has none.
struct FrameImage {
  enum class Kind { kImage, kDatabaseError, kNotFound, kFailed };
  Kind kind = Kind::kImage;
  std::string text;  // the image path, or the error's text
};

// The snapshot as it is, or a still cut from the video chunk into `frames_dir`. Both paths come
// from the database, so they must lie inside the data folder before anything reads them; cuts
// wait for one of the server's frame-extraction permits.
base::Task<FrameImage> export_frame_image(std::shared_ptr<ServerState> state, std::int64_t frame_id,
                                          fs::path frames_dir) {
  base::Result<std::optional<db::FrameLocation>> location = co_await db::get_frame_location(*state->db, frame_id);
  if (!location) co_return FrameImage{FrameImage::Kind::kDatabaseError, location.error().message};
  if (!location->has_value()) co_return FrameImage{FrameImage::Kind::kNotFound, {}};
  const db::FrameLocation& where = **location;
  // Snapshots are read by the encoder and chunks by ffmpeg: either path is checked first, so a
  // row naming a file outside the data folder skips its frame before anything opens the file.
  const fs::path data_dir = state->data_dir;
  const std::string stored = where.file_path;
  base::Result<media::LocalMediaPath> video =
      co_await base::spawn_blocking([&] { return media::LocalMediaPath::resolve(data_dir, stored); });
  if (!video) co_return FrameImage{FrameImage::Kind::kFailed, video.error().message};
  if (where.is_snapshot) co_return FrameImage{FrameImage::Kind::kImage, video->text()};
  base::Semaphore::Permit permit = co_await state->frame_extraction_permits->acquire();
  base::Result<std::string> still =
      co_await media::extract_high_quality_frame(std::move(*video), where.offset, std::move(frames_dir));
  if (!still) co_return FrameImage{FrameImage::Kind::kFailed, still.error().message};
  co_return FrameImage{FrameImage::Kind::kImage, std::move(*still)};
}

FrameContent frame_content(std::string path) {
  FrameContent content;
  content.file_path = std::move(path);
  content.timestamp = base::now_utc();
  return content;
}

// How a skipped frame is logged; the two forms of the export word it differently.
struct SkipMessages {
  spdlog::level::level_enum level;
  std::string_view database_error;  // id, error
  std::string_view not_found;       // id
  std::string_view failed;          // id, error
};
constexpr SkipMessages kPostSkips{spdlog::level::warn, "DB error for frame {}: {}", "Frame {} not found",
                                  "Skipping frame {}: {}"};
constexpr SkipMessages kSocketSkips{spdlog::level::err, "Database error for frame {}: {}",
                                    "Frame {} not found in database", "Failed to extract frame {}: {}"};

// Appends the frame's image to `frames`, or logs why it has none.
void add_frame_image(FrameImage image, std::int64_t id, const SkipMessages& messages, std::vector<FrameContent>& frames) {
  switch (image.kind) {
    case FrameImage::Kind::kImage:
      frames.push_back(frame_content(std::move(image.text)));
      break;
    case FrameImage::Kind::kDatabaseError:
      export_routes_log()->log(messages.level, fmt::runtime(messages.database_error), id, image.text);
      break;
    case FrameImage::Kind::kNotFound:
      export_routes_log()->log(messages.level, fmt::runtime(messages.not_found), id);
      break;
    case FrameImage::Kind::kFailed:
      export_routes_log()->log(messages.level, fmt::runtime(messages.failed), id, image.text);
      break;
  }
}

api::HandlerError failure(unsigned status, std::string message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::move(message);
  return api::HandlerError{status, std::move(body)};
}

bool valid_fps(double fps) { return std::isfinite(fps) && fps > 0; }

}  // namespace

// ---- POST /frames/export ----------------------------------------------------------------------

base::Task<api::HandlerResult<VideoExportResponse>> export_video_file(
    std::shared_ptr<ServerState> state, api::VideoExportPostRequest request,
    std::shared_ptr<const server::PipePermissions> limits) {
  using Result = api::HandlerResult<VideoExportResponse>;
  std::vector<std::int64_t> ids;
  const bool named = request.frame_ids && !request.frame_ids->empty();
  if (named) {
    ids = std::move(*request.frame_ids);
  } else if (request.start_time && request.end_time) {
    auto found = co_await db::get_frame_ids_in_range(*state->db, *request.start_time, *request.end_time);
    if (!found) co_return Result(std::unexpected(failure(500, "DB error: " + found.error().message)));
    ids = std::move(*found);
  } else {
    co_return Result(std::unexpected(failure(400, "Provide either frame_ids or both start_time and end_time")));
  }
  if (ids.size() > kMaxExportFrames) co_return Result(std::unexpected(failure(400, too_many_frames_text(ids.size()))));
  if (limits && limits->limits_data()) {
    if (named) {
      // Named frames are the caller's choice: one outside the limits refuses the whole export
      // rather than giving a video that silently lacks it.
      auto checking = frame_outside_limits(*state, limits, ids);
      if (auto refusal = co_await std::move(checking)) co_return Result(std::unexpected(failure(403, *refusal)));
    } else {
      auto limiting = frames_within_limits(*state, *limits, std::move(ids));
      auto inside = co_await std::move(limiting);
      if (!inside) co_return Result(std::unexpected(failure(500, "DB error: " + inside.error().message)));
      ids = std::move(*inside);
    }
  }
  if (ids.empty()) co_return Result(std::unexpected(failure(400, "No frames found in the given range")));
  // A rate of zero or below would give an infinite duration and an encoder that cannot run.
  if (!valid_fps(request.fps)) {
    co_return Result(std::unexpected(failure(400, fmt::format("Invalid fps: {}", request.fps))));
  }

  const fs::path exports_dir = state->data_dir / "exports";
  std::error_code dir_error = co_await base::spawn_blocking([&exports_dir] {
    std::error_code ec;
    fs::create_directories(exports_dir, ec);
    return ec;
  });
  if (dir_error) co_return Result(std::unexpected(failure(500, "Failed to create exports dir: " + dir_error.message())));
  const fs::path data_dir = state->data_dir;
  base::Result<fs::path> root = co_await base::spawn_blocking([&data_dir] { return make_work_root(data_dir); });
  if (!root) co_return Result(std::unexpected(failure(500, "Failed to create temp dir: " + root.error().message)));
  const fs::path work = *root;
  base::Result<fs::path> frames_dir = co_await base::spawn_blocking([&work] { return make_frames_folder(work); });
  if (!frames_dir) {
    co_await remove_work_folder(work);
    co_return Result(std::unexpected(failure(500, "Failed to create frames dir: " + frames_dir.error().message)));
  }

  std::vector<FrameContent> frames;
  for (const std::int64_t id : ids) {
    FrameImage image = co_await export_frame_image(state, id, *frames_dir);
    add_frame_image(std::move(image), id, kPostSkips, frames);
  }
  if (frames.empty()) {
    co_await remove_work_folder(work);
    co_return Result(std::unexpected(failure(400, "No valid frames could be extracted")));
  }

  base::Result<fs::path> output =
      co_await base::spawn_blocking([&exports_dir] { return create_export_file(exports_dir, base::now_utc()); });
  if (!output) {
    co_await remove_work_folder(work);
    co_return Result(std::unexpected(failure(500, "Failed to create video: " + output.error().message)));
  }
  VideoExportResponse response;
  response.file_path = output->string();
  response.frame_count = frames.size();
  response.duration_secs = static_cast<double>(frames.size()) / request.fps;

  base::Result<void> written = co_await state->frames_to_video->write_frames_to_video(std::move(frames), *output,
                                                                                      request.fps);
  if (!written) {
    // A failed encode leaves a file no player can open; it is not kept.
    const fs::path broken = *output;
    co_await base::spawn_blocking([&broken] {
      std::error_code ignored;
      fs::remove(broken, ignored);
    });
    co_await remove_work_folder(work);
    co_return Result(std::unexpected(failure(500, "Failed to create video: " + written.error().message)));
  }
  const fs::path written_path = *output;
  response.file_size_bytes = co_await base::spawn_blocking([&written_path] {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(written_path, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
  });
  co_await remove_work_folder(work);
  co_return response;
}

base::Task<HttpResponse> export_video_post_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto body = read_json_request<api::VideoExportPostRequest>(request);
  if (!body) co_return std::move(body.error());
  if (!state->db) co_return no_database_answer();
  api::HandlerResult<VideoExportResponse> result =
      co_await export_video_file(state, std::move(*body), request.pipe_permissions);
  co_return api::result_answer(result);
}

// ---- GET /frames/export (WebSocket) ----------------------------------------------------------

base::Result<VideoExportMessage> parse_video_export_message(std::string_view text) {
  base::Result<base::JsonDocument> document = base::parse_json_strict(text);
  if (!document) return base::fail(std::move(document.error()));
  return api::read_body_document<VideoExportMessage>(*document);
}

std::string video_export_progress(std::string_view status, float progress, const std::string* video_data,
                                  const std::string* error) {
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["status"] = status;
  head["progress"] = db::f32_json_number(progress);
  std::string text = base::dump_json(head);
  text.pop_back();  // the closing brace: the other two members follow
  if (video_data == nullptr) {
    text += ",\"video_data\":null";
  } else {
    // Written by hand: a video of some megabytes would otherwise become a JSON array of as many
    // values first.
    text.reserve(text.size() + video_data->size() * 4 + 64);
    text += ",\"video_data\":[";
    for (std::size_t i = 0; i < video_data->size(); ++i) {
      if (i > 0) text += ',';
      fmt::format_to(std::back_inserter(text), "{}", static_cast<unsigned>(static_cast<unsigned char>((*video_data)[i])));
    }
    text += ']';
  }
  text += ",\"error\":";
  text += error == nullptr ? std::string("null") : base::dump_json(nlohmann::ordered_json(*error));
  text += '}';
  return text;
}

namespace {

using ClientMessages = base::Receiver<base::Result<WsMessage>>;

// Forwards what the client sends to the export, ending with the read error (the close). It then
// waits to be cancelled: the export decides when the connection ends.
// `ended` is set once the client's stream has ended.
base::Task<void> forward_client_messages(WebSocket& socket, base::Sender<base::Result<WsMessage>> out, bool& ended) {
  while (true) {
    base::Result<WsMessage> message = co_await socket.read();
    ended = !message.has_value();
    if (!(co_await out.send(std::move(message)))) break;
    if (ended) break;
  }
  co_await base::sleep_until(base::kNoDeadline);
}

// After the last message: the client normally closes now, and its close is answered by the
// reader, so the connection ends with a closing handshake. A client that stays is left after
// kCloseWait (its pending read is then cancelled and the connection dropped).
constexpr std::chrono::seconds kCloseWait{5};

base::Task<void> wait_for_client_close(ClientMessages& messages, const bool& ended) {
  const base::Deadline deadline = base::deadline_after(kCloseWait);
  while (!ended) {
    auto next = co_await messages.recv_until(deadline);
    if (!next || !next->has_value() || !next->value().has_value()) co_return;
  }
}

// Sends with the failure ignored, as the client may be gone; false when it is.
base::Task<bool> send_progress(WebSocket& socket, std::string text) {
  base::Result<void> sent = co_await socket.send_text(std::move(text));
  co_return sent.has_value();
}

// Whether the client closed the connection (or it broke) since the last look; other messages
// are read and dropped.
bool client_gone(ClientMessages& messages) {
  while (auto next = messages.try_recv()) {
    if (!next->has_value() || !next->value().has_value()) return true;
  }
  return false;
}

// The frame ids from the query, or from the client's first message; none when the export ends
// here (its answer, if any, already sent).
base::Task<std::optional<std::vector<std::int64_t>>> receive_frame_ids(WebSocket& socket, api::VideoExportQuery& query,
                                                                      ClientMessages& messages) {
  using Ids = std::optional<std::vector<std::int64_t>>;
  if (!query.frame_ids.empty()) co_return Ids(std::move(query.frame_ids));
  export_routes_log()->info("No frame_ids in URL, waiting for WebSocket message");
  auto next = co_await messages.recv_until(base::deadline_after(kFrameIdsWait));
  if (!next) {
    const std::string error = "Timeout waiting for frame_ids";
    co_await send_progress(socket, video_export_progress("error", 0.0f, nullptr, &error));
    co_return Ids();
  }
  if (!next->has_value()) co_return Ids();
  base::Result<WsMessage>& message = **next;
  if (!message) {
    if (message.error().code == base::ErrorCode::kClosed) {
      export_routes_log()->error("WebSocket closed before receiving frame_ids");
    } else {
      export_routes_log()->error("WebSocket error receiving frame_ids: {}", message.error().message);
    }
    co_return Ids();
  }
  if (message->kind != WsMessage::Kind::kText) {
    const std::string error = "Expected text message with frame_ids";
    co_await send_progress(socket, video_export_progress("error", 0.0f, nullptr, &error));
    co_return Ids();
  }
  base::Result<VideoExportMessage> parsed = parse_video_export_message(message->data);
  if (!parsed) {
    const std::string error = "Invalid frame_ids message: " + parsed.error().message;
    co_await send_progress(socket, video_export_progress("error", 0.0f, nullptr, &error));
    co_return Ids();
  }
  export_routes_log()->info("Received {} frame_ids via WebSocket message", parsed->frame_ids.size());
  if (parsed->frame_ids.empty()) {
    const std::string error = "No valid frame IDs provided";
    co_await send_progress(socket, video_export_progress("error", 0.0f, nullptr, &error));
    co_return Ids();
  }
  co_return Ids(std::move(parsed->frame_ids));
}

// The export itself; `work` receives the work folder as soon as it exists, so the caller can
// remove it however this ends.
base::Task<void> run_socket_export(std::shared_ptr<ServerState> state, WebSocket& socket, api::VideoExportQuery query,
                                   ClientMessages& messages, fs::path& work,
                                   std::shared_ptr<const server::PipePermissions> limits) {
  std::optional<std::vector<std::int64_t>> ids = co_await receive_frame_ids(socket, query, messages);
  if (!ids) co_return;
  const auto send_error = [&socket](std::string error, float progress) {
    return send_progress(socket, video_export_progress("error", progress, nullptr, &error));
  };
  if (ids->size() > kMaxExportFrames) {
    co_await send_error(too_many_frames_text(ids->size()), 0.0f);
    co_return;
  }
  if (state->db) {
    auto checking = frame_outside_limits(*state, limits, *ids);
    if (auto refusal = co_await std::move(checking)) {
      co_await send_error(std::move(*refusal), 0.0f);
      co_return;
    }
  }
  if (!valid_fps(query.fps)) {
    co_await send_error(fmt::format("Invalid fps: {}", query.fps), 0.0f);
    co_return;
  }
  if (!state->db) {
    co_await send_error("database is not available", 0.0f);
    co_return;
  }

  const fs::path data_dir = state->data_dir;
  base::Result<fs::path> root = co_await base::spawn_blocking([&data_dir] { return make_work_root(data_dir); });
  if (!root) {
    co_await send_error("Failed to create temp directory: " + root.error().message, 0.0f);
    co_return;
  }
  work = *root;
  const fs::path work_root = work;
  base::Result<fs::path> frames_dir = co_await base::spawn_blocking([&work_root] { return make_frames_folder(work_root); });
  if (!frames_dir) {
    co_await send_error("Failed to create frames directory: " + frames_dir.error().message, 0.0f);
    co_return;
  }

  if (!co_await send_progress(socket, video_export_progress("extracting", 0.0f))) co_return;
  std::vector<FrameContent> frames;
  const std::size_t n = ids->size();
  for (std::size_t i = 0; i < n; ++i) {
    // Nobody would receive the video: stop before the next ffmpeg run.
    if (client_gone(messages)) {
      export_routes_log()->info("client left during export, stopping after {} of {} frames", i, n);
      co_return;
    }
    const float progress = static_cast<float>(i) / static_cast<float>(n) * 0.5f;
    if (!co_await send_progress(socket, video_export_progress("extracting", progress))) co_return;
    const std::int64_t id = (*ids)[i];
    FrameImage image = co_await export_frame_image(state, id, *frames_dir);
    add_frame_image(std::move(image), id, kSocketSkips, frames);
  }
  if (frames.empty()) {
    co_await send_error("No valid frames to process", 0.0f);
    co_return;
  }
  if (client_gone(messages)) co_return;
  if (!co_await send_progress(socket, video_export_progress("encoding", 0.5f))) co_return;

  base::Result<fs::path> output =
      co_await base::spawn_blocking([&work_root] { return create_export_file(work_root, base::now_utc()); });
  if (!output) {
    co_await send_error("Failed to create video: " + output.error().message, 1.0f);
    co_return;
  }
  base::Result<void> written = co_await state->frames_to_video->write_frames_to_video(std::move(frames), *output,
                                                                                      query.fps);
  if (!written) {
    co_await send_error("Failed to create video: " + written.error().message, 1.0f);
    co_return;
  }
  if (client_gone(messages)) co_return;
  const fs::path video_path = *output;
  base::Result<std::string> video = co_await base::spawn_blocking([&video_path]() -> base::Result<std::string> {
    std::ifstream in(video_path, std::ios::binary);
    if (!in) return base::fail(base::ErrorCode::kIo, std::generic_category().message(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::fail(base::ErrorCode::kIo, "read failed");
    return bytes;
  });
  if (!video) {
    co_await send_error("Failed to read video file: " + video.error().message, 1.0f);
    co_return;
  }
  co_await send_progress(socket, video_export_progress("completed", 1.0f, &*video));
}

}  // namespace

base::Task<void> export_video_socket(std::shared_ptr<ServerState> state, WebSocket& socket,
                                     api::VideoExportQuery query, std::shared_ptr<server::WsConnectionGuard> guard,
                                     std::shared_ptr<const server::PipePermissions> limits) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [to_export, messages] = base::make_channel<base::Result<WsMessage>>(8);
  fs::path work;
  bool client_ended = false;
  // The export ends the connection: once it returns, the forwarder is cancelled.
  auto job = [](std::shared_ptr<ServerState> s, WebSocket& ws, api::VideoExportQuery q, ClientMessages& m,
                fs::path& w, const bool& ended, std::shared_ptr<const server::PipePermissions> l) -> base::Task<void> {
    co_await run_socket_export(std::move(s), ws, std::move(q), m, w, std::move(l));
    co_await remove_work_folder(std::exchange(w, fs::path()));
    co_await wait_for_client_close(m, ended);
  }(state, socket, std::move(query), messages, work, client_ended, std::move(limits));
  auto reader = forward_client_messages(socket, std::move(to_export), client_ended);
  co_await (std::move(job) || std::move(reader));
  co_await remove_work_folder(work);  // when the job was interrupted before it removed it
  guard.reset();
}

base::Task<HttpResponse> export_video_ws_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  if (!request.websocket_upgrade) co_return server::not_a_websocket_upgrade();
  auto query = read_query_request<api::VideoExportQuery>(request);
  if (!query) co_return std::move(query.error());
  auto guard = state->ws_connections.try_acquire();
  if (!guard) co_return server::too_many_websockets();
  co_return server::accept_websocket(
      std::move(*guard), [state, query = std::move(*query), limits = request.pipe_permissions](
                             WebSocket& socket, std::shared_ptr<server::WsConnectionGuard> slot) mutable {
        return export_video_socket(state, socket, std::move(query), std::move(slot), std::move(limits));
      });
}

base::Result<void> register_export_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("GET", "/frames/export", export_video_ws_handler); !r) return r;
  return routes.add("POST", "/frames/export", export_video_post_handler);
}

}  // namespace glimmerbox::engine::routes
