#include "glimmerbox/engine/routes/frame_image_answer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/screen/pii_regions.h"

namespace glimmerbox::engine::routes {

namespace {

auto frame_image_answer_log() { return base::logger(kFramesLogTarget); }

struct FileReadError {
  bool not_found = false;
  std::string message;
};

// The whole file, read in pieces of 4096 bytes. A directory or another entry that cannot be
// read is an error like a missing file.
std::expected<std::string, FileReadError> read_image_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(FileReadError{error == ENOENT, std::system_category().message(error)});
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(FileReadError{false, std::system_category().message(error)});
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// A failure of the blocking job itself (it threw) reads like a file that could not be opened.
base::Task<std::expected<std::string, FileReadError>> read_file_blocking(std::filesystem::path path) {
  // The job is built outside the co_await expression: g++ 12 destroys a coroutine parameter
  // moved into a temporary there twice.
  const std::filesystem::path file = std::move(path);
  auto job = base::spawn_blocking([&file]() -> std::expected<std::string, FileReadError> {
    try {
      return read_image_file(file);
    } catch (...) {
      return std::unexpected(FileReadError{false, "background task failed"});
    }
  });
  co_return co_await std::move(job);
}

// The OCR word records of a frame: a JSON array of objects whose values are all strings.
base::Result<std::vector<screen::OcrWordMap>> parse_word_maps(const std::string& text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(base::ErrorCode::kInvalidInput, e.what());
  }
  if (!parsed.is_array()) return base::fail(base::ErrorCode::kInvalidInput, "expected an array of OCR words");
  std::vector<screen::OcrWordMap> words;
  words.reserve(parsed.size());
  for (const auto& entry : parsed) {
    if (!entry.is_object()) return base::fail(base::ErrorCode::kInvalidInput, "expected an OCR word object");
    screen::OcrWordMap word;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (!it.value().is_string()) {
        return base::fail(base::ErrorCode::kInvalidInput, "expected a string for the OCR word key `" + it.key() + "`");
      }
      word.emplace(it.key(), it.value().get<std::string>());
    }
    words.push_back(std::move(word));
  }
  return words;
}

server::HttpResponse image_answer(std::string bytes, std::string_view cache_control) {
  server::HttpResponse response;
  response.status = 200;
  response.headers.set("content-type", "image/jpeg");
  response.headers.set("cache-control", std::string(cache_control));
  response.body = std::move(bytes);
  return response;
}

// What the blocking part of the redaction yields: the new JPEG and the regions' labels, or
// the reason to serve the file unredacted (already logged).
struct Redaction {
  std::vector<std::uint8_t> jpeg;
  std::size_t region_count = 0;
};

std::optional<Redaction> redact_bytes(const std::string& bytes, const std::vector<screen::OcrWordMap>& words,
                                      std::int64_t frame_id) {
  const std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto decoded = media::decode_image(image);
  if (!decoded) {
    frame_image_answer_log()->error("Failed to load image for PII detection: {}", decoded.error().message);
    return std::nullopt;
  }
  const std::vector<screen::PiiRegion> regions = screen::find_pii_word_regions(words, decoded->width, decoded->height);
  if (regions.empty()) {
    frame_image_answer_log()->debug("No PII detected in frame {}", frame_id);
    return std::nullopt;
  }
  std::vector<std::string> labels;
  std::vector<media::BlurRegion> blur;
  for (const auto& region : regions) {
    labels.push_back(fmt::format("\"{}\"", region.label));
    blur.push_back(media::BlurRegion{region.x, region.y, region.width, region.height});
  }
  frame_image_answer_log()->debug("Detected {} PII regions in frame {}: [{}]", regions.size(), frame_id, fmt::join(labels, ", "));
  auto encoded = media::encode_image_jpeg(image, blur);
  if (!encoded) {
    frame_image_answer_log()->error("Failed to redact PII from frame {}: {}", frame_id, encoded.error().message);
    return std::nullopt;
  }
  return Redaction{std::move(*encoded), regions.size()};
}

}  // namespace

std::string format_elapsed(std::chrono::steady_clock::duration elapsed) {
  using namespace std::chrono;
  const double ns = static_cast<double>(duration_cast<nanoseconds>(elapsed).count());
  if (ns >= 1e9) return fmt::format("{:.3f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}µs", ns / 1e3);
}

base::Task<server::HttpResponse> jpeg_response(media::LocalMediaPath path) {
  auto bytes = co_await read_file_blocking(path.path());
  if (!bytes) {
    co_return api::error_answer(bytes.error().not_found ? 404 : 500, "Failed to open file: " + bytes.error().message);
  }
  co_return image_answer(std::move(*bytes), "public, max-age=604800");
}

base::Task<server::HttpResponse> frame_image_pii_redacted(media::LocalMediaPath path, std::int64_t frame_id,
                                                          std::shared_ptr<server::ServerState> state) {
  auto bytes = co_await read_file_blocking(path.path());
  if (!bytes) {
    frame_image_answer_log()->error("Failed to read frame file for PII redaction: {}", bytes.error().message);
    co_return co_await jpeg_response(std::move(path));
  }
  auto text_json = co_await db::get_frame_ocr_text_json(*state->db, frame_id);
  if (!text_json) {
    frame_image_answer_log()->error("Failed to get OCR data for frame {}: {}", frame_id, text_json.error().message);
    co_return co_await jpeg_response(std::move(path));
  }
  if (!*text_json) {
    frame_image_answer_log()->debug("No OCR data for frame {}, serving unredacted", frame_id);
    co_return co_await jpeg_response(std::move(path));
  }
  auto words = parse_word_maps(**text_json);
  if (!words) {
    frame_image_answer_log()->debug("Failed to parse OCR text_json: {}", words.error().message);
    co_return co_await jpeg_response(std::move(path));
  }
  // Decoding, detection, blurring and encoding are CPU work of tens of milliseconds on a full
  // screen: they run on the blocking pool so that the request workers stay free.
  auto redacting = base::spawn_blocking([&bytes, &words, frame_id] { return redact_bytes(*bytes, *words, frame_id); });
  std::optional<Redaction> redaction = co_await std::move(redacting);
  if (!redaction) co_return co_await jpeg_response(std::move(path));
  server::HttpResponse response = image_answer(std::string(redaction->jpeg.begin(), redaction->jpeg.end()), "no-cache");
  response.headers.set("x-pii-redacted", "true");
  response.headers.set("x-pii-regions-count", std::to_string(redaction->region_count));
  co_return response;
}

base::Task<base::Result<server::HttpResponse>> extract_frame_from_video(std::shared_ptr<server::ServerState> state,
                                                                        media::LocalMediaPath video,
                                                                        std::int64_t frame_id,
                                                                        std::int64_t offset_index, bool redact_pii,
                                                                        std::uint64_t path_cache_generation) {
  // Held until the answer is built; dropped with this frame when the caller's time limit
  // abandons the work.
  base::Semaphore::Permit permit = co_await state->frame_image_permits->acquire();
  const std::string quality = media::jpeg_quality_for_video_quality(state->video_quality);
  auto extracting = media::extract_video_frame_file(std::move(video), offset_index, quality);
  base::Result<std::string> file = co_await std::move(extracting);
  if (!file) co_return base::fail(std::move(file.error()));
  media::LocalMediaPath extracted = media::LocalMediaPath::trusted(*file);
  if (redact_pii) {
    const std::filesystem::path cut = extracted.path();
    server::HttpResponse answer = co_await frame_image_pii_redacted(std::move(extracted), frame_id, state);
    co_await base::spawn_blocking([&cut] {
      std::error_code ignored;
      std::filesystem::remove(cut, ignored);
    });
    if (answer.status != 200) {
      co_return base::fail(base::ErrorCode::kIo, fmt::format("PII redaction failed: {}", answer.status));
    }
    co_return answer;
  }
  if (state->frame_path_cache) state->frame_path_cache->try_insert(frame_id, extracted, path_cache_generation);
  server::HttpResponse answer = co_await jpeg_response(std::move(extracted));
  if (answer.status != 200) {
    co_return base::fail(base::ErrorCode::kIo, fmt::format("Failed to serve file: {}", answer.status));
  }
  co_return answer;
}

}  // namespace glimmerbox::engine::routes
