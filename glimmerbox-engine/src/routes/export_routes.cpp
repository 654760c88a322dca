#include "glimmerbox/engine/routes/export_routes.h"

#include "glimmerbox/engine/routes/pipe_limits.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/db/endpoint_queries.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/db/json_f32.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/export/frames_to_video.h"
#include "glimmerbox/engine/media/chunk_frame_reader.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/engine/media/video_frame_file.h"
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
// overwrites the other's video. `folder` is reached from the data folder through real folders
// only. Blocking.
base::Result<fs::path> create_export_file(const fs::path& folder, const fs::path& data_dir, base::Timestamp now) {
  const std::string stamp = export_stamp(now);
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const fs::path path = folder / (attempt == 1 ? fmt::format("glimmerbox_export_{}.mp4", stamp)
                                                 : fmt::format("glimmerbox_export_{}_{}.mp4", stamp, attempt));
    auto created = base::create_new_file(path, {.mode = 0600, .within = data_dir});
    if (created) return path;
    if (created.error().code != base::ErrorCode::kAlreadyExists) return base::fail(created.error());
  }
  return base::fail(base::ErrorCode::kAlreadyExists, "no free export file name in " + folder.string());
}

// The private work folder of the WebSocket form, which holds its video until it is sent: a new
// folder of its own (mode 0700) in the data folder's "tmp", both reached through real folders
// only, so a link planted at "tmp" is refused rather than written through.
base::Result<fs::path> make_work_root(const fs::path& data_dir) {
  return base::create_unique_folder(data_dir / "tmp", "export-", data_dir);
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

// Where one frame's picture comes from: its snapshot, or frame `offset` of its video chunk.
struct PlannedFrame {
  std::int64_t id = 0;
  media::LocalMediaPath file;
  bool snapshot = false;
  std::int64_t offset = 0;
  media::VideoInfo info;  // the chunk's frame rate and frame count (a chunk frame only)
};

// Why a frame has no picture.
struct Skipped {
  enum class Kind { kDatabaseError, kNotFound, kFailed };
  Kind kind = Kind::kFailed;
  std::string text;  // the error's text
};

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

void log_skip(const Skipped& skipped, std::int64_t id, const SkipMessages& messages) {
  switch (skipped.kind) {
    case Skipped::Kind::kDatabaseError:
      export_routes_log()->log(messages.level, fmt::runtime(messages.database_error), id, skipped.text);
      break;
    case Skipped::Kind::kNotFound:
      export_routes_log()->log(messages.level, fmt::runtime(messages.not_found), id);
      break;
    case Skipped::Kind::kFailed:
      export_routes_log()->log(messages.level, fmt::runtime(messages.failed), id, skipped.text);
      break;
  }
}

// Where frame `frame_id`'s picture will come from. Both kinds of path come from the database,
// so they must lie inside the data folder before anything reads them. Nothing is cut here:
// chunk frames are decoded while the encoder takes them (ExportPictures).
base::Task<std::expected<PlannedFrame, Skipped>> plan_frame(std::shared_ptr<ServerState> state, std::int64_t frame_id) {
  using Planned = std::expected<PlannedFrame, Skipped>;
  base::Result<std::optional<db::FrameLocation>> location = co_await db::get_frame_location(*state->db, frame_id);
  if (!location) co_return Planned(std::unexpect, Skipped{Skipped::Kind::kDatabaseError, location.error().message});
  if (!location->has_value()) co_return Planned(std::unexpect, Skipped{Skipped::Kind::kNotFound, {}});
  const db::FrameLocation& where = **location;
  const fs::path data_dir = state->data_dir;
  const std::string stored = where.file_path;
  base::Result<media::LocalMediaPath> file =
      co_await base::spawn_blocking([&] { return media::LocalMediaPath::resolve(data_dir, stored); });
  if (!file) co_return Planned(std::unexpect, Skipped{Skipped::Kind::kFailed, file.error().message});
  PlannedFrame planned{frame_id, std::move(*file), where.is_snapshot, where.offset, {}};
  if (!planned.snapshot) {
    auto ffmpeg = co_await base::spawn_blocking([] { return core::find_ffmpeg_path(); });
    if (!ffmpeg) co_return Planned(std::unexpect, Skipped{Skipped::Kind::kFailed, "failed to find ffmpeg path"});
    base::Result<media::VideoInfo> info = co_await media::get_video_metadata(*ffmpeg, planned.file);
    if (info) {
      planned.info = *info;
    } else {
      export_routes_log()->error("failed to get video fps, using default 1fps: {}", info.error().message);
    }
  }
  co_return Planned(std::move(planned));
}

// The pictures of an export, in order, for the encoder (exports::PictureSource, on the blocking
// pool): snapshots read as they are; the frames of a video chunk decoded by one ffmpeg process
// per run of frames of that chunk in increasing order (media::ChunkFrameReader), at the chunk's
// own size, straight into the encoder. So an export writes no temporary picture at all and holds
// one frame at a time, where cutting every frame to a file first would have filled the disk.
// A frame whose picture cannot be had is skipped with the log line of its form; the disk's
// watch and the stop flag (the client left) end the export.
class ExportPictures {
 public:
  ExportPictures(std::vector<PlannedFrame> plan, fs::path data_dir, const SkipMessages& messages,
                 std::shared_ptr<const base::DiskSpaceWatch> disk, std::shared_ptr<std::atomic<bool>> stop)
      : plan_(std::move(plan)), data_dir_(std::move(data_dir)), messages_(messages), disk_(std::move(disk)),
        stop_(std::move(stop)) {}

  base::Result<std::optional<media::RgbaImage>> next() {
    while (next_ < plan_.size()) {
      if (stop_ && stop_->load()) return base::fail(base::ErrorCode::kCancelled, "the export was stopped");
      if (disk_ && disk_->low()) {
        disk_full_ = true;
        return base::fail(base::ErrorCode::kUnavailable, disk_full_text(*disk_));
      }
      const PlannedFrame& frame = plan_[next_];
      if (frame.snapshot) {
        ++next_;
        base::Result<media::RgbaImage> image = exports::read_picture_file(data_dir_, frame.file.text());
        if (image) return std::optional<media::RgbaImage>(std::move(*image));
        log_skip(Skipped{Skipped::Kind::kFailed, image.error().message}, frame.id, messages_);
        continue;
      }
      if (!run_) start_run();
      if (!run_) continue;  // its frames were skipped
      std::optional<media::RgbaImage> image = next_of_run();
      if (image) return image;
    }
    return std::optional<media::RgbaImage>();
  }

  [[nodiscard]] bool disk_full() const { return disk_full_; }

  static std::string disk_full_text(const base::DiskSpaceWatch& disk) {
    return fmt::format("disk nearly full: {} bytes free, below {}; free some space and export again",
                       disk.free_bytes().value_or(0), disk.threshold_bytes());
  }

 private:
  // The frames [begin, end) of the plan, read by one ffmpeg process.
  struct Run {
    std::optional<media::ChunkFrameReader> reader;
    std::size_t end = 0;
    std::int64_t last_offset = -1;
    std::optional<media::RgbaImage> last;  // kept only when the next frame repeats it
  };

  // The frame's index in its chunk, kept below the chunk's frame count when that is known (the
  // last frame stands in for one past the end, as a seek would give it).
  static std::int64_t clamped_offset(const PlannedFrame& frame) {
    return media::clamp_frame_index(frame.offset, frame.info);
  }

  void start_run() {
    const PlannedFrame& first = plan_[next_];
    std::vector<std::int64_t> offsets{clamped_offset(first)};
    std::size_t end = next_ + 1;
    while (end < plan_.size() && !plan_[end].snapshot && plan_[end].file.text() == first.file.text()) {
      const std::int64_t offset = clamped_offset(plan_[end]);
      if (offset < offsets.back()) break;
      if (offset > offsets.back()) {
        offsets.push_back(offset);
        if (media::ChunkFrameReader::ranges_in(offsets) > media::ChunkFrameReader::kMaxRanges) {
          offsets.pop_back();
          break;
        }
      }
      ++end;
    }
    const std::optional<fs::path> ffmpeg = core::find_ffmpeg_path();
    base::Result<media::ChunkFrameReader> reader =
        ffmpeg ? media::ChunkFrameReader::open(*ffmpeg, first.file, offsets, first.info)
               : base::Result<media::ChunkFrameReader>(base::fail(base::ErrorCode::kNotFound, "failed to find ffmpeg path"));
    if (!reader) {
      skip_until(end, reader.error().message);
      return;
    }
    run_.emplace(Run{std::move(*reader), end, -1, std::nullopt});
  }

  // The picture of plan_[next_] from the run, or none when the run ended without it (its
  // remaining frames then skipped).
  std::optional<media::RgbaImage> next_of_run() {
    Run& run = *run_;
    const PlannedFrame& frame = plan_[next_];
    const std::int64_t offset = clamped_offset(frame);
    std::optional<media::RgbaImage> image;
    if (offset == run.last_offset && run.last) {
      image = run.last;
    } else {
      base::Result<std::optional<media::RgbaImage>> read = run.reader->next();
      if (!read || !*read) {
        base::Result<void> finished = run.reader->finish();
        std::string why = !read ? read.error().message
                                : (!finished ? finished.error().message : "the video has no frame " + std::to_string(offset));
        const std::size_t end = run.end;
        run_.reset();
        skip_until(end, why);
        return std::nullopt;
      }
      image = std::move(**read);
      run.last_offset = offset;
    }
    ++next_;
    const bool repeated = next_ < run.end && clamped_offset(plan_[next_]) == offset;
    run.last = repeated ? image : std::nullopt;
    if (next_ == run.end) end_run();
    return image;
  }

  void end_run() {
    if (!run_) return;
    if (base::Result<void> finished = run_->reader->finish(); !finished) {
      export_routes_log()->warn("frame decoding ended with an error: {}", finished.error().message);
    }
    run_.reset();
  }

  void skip_until(std::size_t end, const std::string& why) {
    for (; next_ < end; ++next_) log_skip(Skipped{Skipped::Kind::kFailed, why}, plan_[next_].id, messages_);
  }

  std::vector<PlannedFrame> plan_;
  fs::path data_dir_;
  SkipMessages messages_;
  std::shared_ptr<const base::DiskSpaceWatch> disk_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::size_t next_ = 0;
  std::optional<Run> run_;
  bool disk_full_ = false;
};

// The export's pictures as the writer takes them; the source stays the caller's to ask after.
exports::PictureSource picture_source(std::shared_ptr<ExportPictures> pictures) {
  return [pictures = std::move(pictures)] { return pictures->next(); };
}

bool disk_nearly_full(const ServerState& state) { return state.disk_space && state.disk_space->low(); }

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

  // What the encoder writes would not fit: said before anything is written.
  if (disk_nearly_full(*state)) {
    co_return Result(std::unexpected(failure(507, ExportPictures::disk_full_text(*state->disk_space))));
  }

  const fs::path data_dir = state->data_dir;
  const fs::path exports_dir = data_dir / "exports";
  base::Result<void> made =
      co_await base::spawn_blocking([&exports_dir, &data_dir] { return base::create_folders(exports_dir, data_dir); });
  if (!made) co_return Result(std::unexpected(failure(500, "Failed to create exports dir: " + made.error().message)));

  std::vector<PlannedFrame> plan;
  for (const std::int64_t id : ids) {
    auto planning = plan_frame(state, id);
    std::expected<PlannedFrame, Skipped> planned = co_await std::move(planning);
    if (planned) {
      plan.push_back(std::move(*planned));
    } else {
      log_skip(planned.error(), id, kPostSkips);
    }
  }
  if (plan.empty()) co_return Result(std::unexpected(failure(400, "No valid frames could be extracted")));

  base::Result<fs::path> output =
      co_await base::spawn_blocking([&exports_dir, &data_dir] { return create_export_file(exports_dir, data_dir, base::now_utc()); });
  if (!output) co_return Result(std::unexpected(failure(500, "Failed to create video: " + output.error().message)));
  auto pictures = std::make_shared<ExportPictures>(std::move(plan), state->data_dir, kPostSkips, state->disk_space, nullptr);
  auto writing = state->frames_to_video->write_pictures_to_video(picture_source(pictures), *output, request.fps);
  base::Result<std::size_t> written = co_await std::move(writing);
  if (!written) {
    // A failed encode leaves a file no player can open; it is not kept.
    const fs::path broken = *output;
    co_await base::spawn_blocking([&broken] {
      std::error_code ignored;
      fs::remove(broken, ignored);
    });
    if (pictures->disk_full()) co_return Result(std::unexpected(failure(507, written.error().message)));
    // Every frame was skipped while it was decoded: nothing reached the encoder.
    if (written.error().message == "no frames to write") {
      co_return Result(std::unexpected(failure(400, "No valid frames could be extracted")));
    }
    co_return Result(std::unexpected(failure(500, "Failed to create video: " + written.error().message)));
  }
  VideoExportResponse response;
  response.file_path = output->string();
  response.frame_count = *written;
  response.duration_secs = static_cast<double>(*written) / request.fps;
  const fs::path written_path = *output;
  response.file_size_bytes = co_await base::spawn_blocking([&written_path] {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(written_path, ec);
    return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
  });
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

  if (!co_await send_progress(socket, video_export_progress("extracting", 0.0f))) co_return;
  std::vector<PlannedFrame> plan;
  const std::size_t n = ids->size();
  for (std::size_t i = 0; i < n; ++i) {
    // Nobody would receive the video: stop before the next frame.
    if (client_gone(messages)) {
      export_routes_log()->info("client left during export, stopping after {} of {} frames", i, n);
      co_return;
    }
    const float progress = static_cast<float>(i) / static_cast<float>(n) * 0.5f;
    if (!co_await send_progress(socket, video_export_progress("extracting", progress))) co_return;
    const std::int64_t id = (*ids)[i];
    auto planning = plan_frame(state, id);
    std::expected<PlannedFrame, Skipped> planned = co_await std::move(planning);
    if (planned) {
      plan.push_back(std::move(*planned));
    } else {
      log_skip(planned.error(), id, kSocketSkips);
    }
  }
  if (plan.empty()) {
    co_await send_error("No valid frames to process", 0.0f);
    co_return;
  }
  if (client_gone(messages)) co_return;
  if (!co_await send_progress(socket, video_export_progress("encoding", 0.5f))) co_return;
  if (disk_nearly_full(*state)) {
    co_await send_error("Failed to create video: " + ExportPictures::disk_full_text(*state->disk_space), 1.0f);
    co_return;
  }

  base::Result<fs::path> output =
      co_await base::spawn_blocking([&work_root, &data_dir] { return create_export_file(work_root, data_dir, base::now_utc()); });
  if (!output) {
    co_await send_error("Failed to create video: " + output.error().message, 1.0f);
    co_return;
  }
  // Frames are decoded as the encoder takes them: the client leaving stops that at the next one.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto pictures = std::make_shared<ExportPictures>(std::move(plan), state->data_dir, kSocketSkips, state->disk_space, stop);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto encode = [](std::shared_ptr<ServerState> s, exports::PictureSource source, fs::path out, double fps,
                   std::shared_ptr<std::atomic<bool>> finished) -> base::Task<base::Result<std::size_t>> {
    auto writing = s->frames_to_video->write_pictures_to_video(std::move(source), std::move(out), fps);
    base::Result<std::size_t> written = co_await std::move(writing);
    finished->store(true);
    co_return written;
  }(state, picture_source(pictures), *output, query.fps, done);
  auto watch = [](ClientMessages& from, std::shared_ptr<std::atomic<bool>> stopping,
                  std::shared_ptr<std::atomic<bool>> finished) -> base::Task<void> {
    while (!finished->load()) {
      if (client_gone(from)) {
        stopping->store(true);
        co_return;
      }
      co_await base::sleep_for(std::chrono::milliseconds(200));
    }
  }(messages, stop, done);
  auto both = base::when_all(std::move(encode), std::move(watch));
  auto encoded = co_await std::move(both);
  if (stop->load()) {
    export_routes_log()->info("client left during export, stopping the encode");
    co_return;
  }
  if (!encoded) {
    const std::string& why = encoded.error().message;
    co_await send_error(why == "no frames to write" ? std::string("No valid frames to process") : "Failed to create video: " + why,
                        why == "no frames to write" ? 0.0f : 1.0f);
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
