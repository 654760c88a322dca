#include "glimmerbox/engine/routes/frame_image_answer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <map>
#include <mutex>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/db/endpoint_queries.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/routes/frame_path_cache.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/screen/pii_regions.h"

namespace glimmerbox::engine::routes {

namespace {

auto frame_image_answer_log() { return base::logger(kFramesLogTarget); }

// The whole file, through the one road for files named by rows (a directory or another entry
// that cannot be read is an error like a missing file). A failure of the blocking job itself
// (it threw) reads like a file that could not be opened.
base::Task<base::Result<std::string>> read_file_blocking(media::LocalMediaPath path) {
  // The job is built outside the co_await expression: g++ 12 destroys a coroutine parameter
  // moved into a temporary there twice.
  const media::LocalMediaPath file = std::move(path);
  auto job = base::spawn_blocking([&file]() -> base::Result<std::string> {
    try {
      return media::read_media_file(file);
    } catch (...) {
      return base::fail(base::ErrorCode::kIo, "background task failed");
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

// A frame's picture does not change while its row stands.
constexpr std::string_view kFrameImageCaching = "public, max-age=604800";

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
  auto bytes = co_await read_file_blocking(path);
  if (!bytes) {
    co_return api::error_answer(bytes.error().code == base::ErrorCode::kNotFound ? 404 : 500,
                                "Failed to open file: " + bytes.error().message);
  }
  co_return image_answer(std::move(*bytes), kFrameImageCaching);
}

base::Task<server::HttpResponse> frame_image_pii_redacted(media::LocalMediaPath path, std::int64_t frame_id,
                                                          std::shared_ptr<server::ServerState> state) {
  auto bytes = co_await read_file_blocking(path);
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

namespace {

// The frames cut with a missed one: mostly older ones, as a timeline is mostly scrubbed back
// in time.
constexpr std::int64_t kCutBefore = 64;
constexpr std::int64_t kCutAfter = 16;
// How far ahead of a served picture a read-ahead looks, and how many frames beyond it cuts.
constexpr std::uint32_t kReadAheadDistance = 100;
constexpr std::int64_t kReadAheadSpan = 100;

// Read-aheads under way in this process, at most two: one can cut the rest of a chunk while
// the other cuts the next chunk.
constexpr int kReadAheadsAtOnce = 2;
std::atomic<int> read_aheads_running{0};

// The joint cuts under way in this process, so that a frame a cut is making is waited for
// instead of being cut a second time beside it, and served as soon as the cut has written it.
struct CutProgress {
  std::atomic<bool> done{false};
  // The path prefix of the cut's files once ffmpeg runs ("" before): see
  // media::extract_video_frame_files.
  std::string files_prefix() const {
    std::lock_guard lock(mutex);
    return prefix;
  }
  void set_files_prefix(const std::string& value) {
    std::lock_guard lock(mutex);
    prefix = value;
  }

 private:
  mutable std::mutex mutex;
  std::string prefix;  // guarded by mutex
};

class CutsUnderWay {
 public:
  struct Cut {
    std::string video;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::shared_ptr<CutProgress> progress;
  };
  // Registered until the returned progress's owner calls finish().
  std::shared_ptr<CutProgress> start(std::string video, std::int64_t first, std::int64_t last) {
    auto progress = std::make_shared<CutProgress>();
    std::lock_guard lock(mutex_);
    cuts_.push_back(Cut{std::move(video), first, last, progress});
    return progress;
  }
  void finish(const std::shared_ptr<CutProgress>& progress) {
    progress->done.store(true);
    std::lock_guard lock(mutex_);
    std::erase_if(cuts_, [&](const Cut& cut) { return cut.progress == progress; });
  }
  // The progress of a cut under way that holds `offset` of `video`; none without one.
  std::shared_ptr<CutProgress> covering(const std::string& video, std::int64_t offset) const {
    std::lock_guard lock(mutex_);
    for (const Cut& cut : cuts_) {
      if (cut.video == video && offset >= cut.first && offset <= cut.last) return cut.progress;
    }
    return nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Cut> cuts_;  // guarded by mutex_
};

CutsUnderWay& cuts_under_way() {
  static CutsUnderWay cuts;
  return cuts;
}

// Ends the registration of a cut when the cut's coroutine ends or is dropped.
struct CutRegistration {
  std::shared_ptr<CutProgress> progress;
  ~CutRegistration() {
    if (progress) cuts_under_way().finish(progress);
  }
};

// Cuts the frames of `video` whose rows are `frames` (of one chunk, by offset) in one run and
// hands each to the frame path cache; returns the picture of `frame_id` (none when it is not
// among the cut ones). Pictures the cache did not take are removed, the one returned aside.
// Blocking work goes to the pool; the caller holds an extraction permit.
base::Task<base::Result<std::optional<media::LocalMediaPath>>> cut_chunk_frames(
    std::shared_ptr<server::ServerState> state, media::LocalMediaPath video, std::vector<db::ChunkFrame> frames,
    std::int64_t frame_id, std::uint64_t generation) {
  const std::int64_t first = frames.front().offset;
  const std::int64_t count = frames.back().offset - first + 1;
  const CutRegistration registration{cuts_under_way().start(video.text(), first, frames.back().offset)};
  auto cutting = media::extract_video_frame_files(
      std::move(video), first, count, media::jpeg_quality_for_video_quality(state->video_quality),
      [progress = registration.progress](const std::string& prefix) { progress->set_files_prefix(prefix); });
  base::Result<std::vector<std::string>> files = co_await std::move(cutting);
  if (!files) co_return base::fail(std::move(files.error()));
  std::optional<media::LocalMediaPath> own;
  std::vector<bool> kept(files->size(), false);
  // The cut files the cache lets go of are removed too: a scrub through a day cuts every frame
  // it passes, and the cache's bound then bounds the disk they take.
  std::vector<media::LocalMediaPath> unused;
  for (const db::ChunkFrame& frame : frames) {
    const auto at = static_cast<std::size_t>(frame.offset - first);
    if (at >= files->size() || (*files)[at].empty()) continue;
    media::LocalMediaPath path = media::LocalMediaPath::trusted((*files)[at]);
    if (frame.id == frame_id) own = path;
    if (state->frame_path_cache->try_insert(frame.id, std::move(path), generation, &unused)) kept[at] = true;
  }
  for (std::size_t i = 0; i < files->size(); ++i) {
    const bool returned = own && (*files)[i] == own->text();
    if (!kept[i] && !returned && !(*files)[i].empty()) unused.push_back(media::LocalMediaPath::trusted((*files)[i]));
  }
  if (own) std::erase_if(unused, [&own](const media::LocalMediaPath& path) { return path.text() == own->text(); });
  if (!unused.empty()) {
    auto removing = base::spawn_blocking([&unused] { media::remove_extracted_frames(unused); });
    co_await std::move(removing);
  }
  co_return own;
}

// `slot` frees the read-ahead slot when the task ends, or is dropped without having run.
base::Task<void> read_ahead(std::shared_ptr<server::ServerState> state, std::int64_t frame_id,
                            [[maybe_unused]] std::shared_ptr<void> slot) {
  for (const db::NeighborDirection direction : {db::NeighborDirection::kBackward, db::NeighborDirection::kForward}) {
    // Read before the rows, as for a request's own cut.
    const std::uint64_t generation = state->frame_path_cache->generation();
    auto neighbours = co_await db::get_neighbor_frames(*state->db, frame_id, direction, kReadAheadDistance);
    if (!neighbours) continue;
    // The chunk files of the neighbours, checked against the data folder once each.
    std::map<std::string, std::optional<media::LocalMediaPath>> videos;
    for (const db::NeighborFrame& frame : *neighbours) {
      if (!frame.is_snapshot && !frame.file_path.empty() && !frame.file_path.starts_with(media::kCloudPathPrefix)) {
        videos.emplace(frame.file_path, std::nullopt);
      }
    }
    auto resolving = base::spawn_blocking([&state, &videos] {
      for (auto& [path, video] : videos) {
        if (auto resolved = media::LocalMediaPath::resolve(state->data_dir, path)) video = std::move(*resolved);
      }
    });
    co_await std::move(resolving);
    // The nearest video frame with no picture that no cut under way is making.
    const db::NeighborFrame* target = nullptr;
    for (const db::NeighborFrame& frame : *neighbours) {
      auto video = videos.find(frame.file_path);
      if (video == videos.end() || !video->second) continue;
      if (state->frame_path_cache->try_lookup(frame.id).outcome != FramePathCache::LookupOutcome::kMiss) continue;
      if (cuts_under_way().covering(video->second->text(), frame.offset_index)) continue;
      target = &frame;
      break;
    }
    if (!target) continue;
    const bool back = direction == db::NeighborDirection::kBackward;
    const std::int64_t from = back ? std::max<std::int64_t>(0, target->offset_index - kReadAheadSpan) : target->offset_index;
    const std::int64_t to = back ? target->offset_index : target->offset_index + kReadAheadSpan;
    auto rows = co_await db::get_chunk_frames(*state->db, target->id, from, to);
    if (!rows || rows->empty()) continue;
    std::optional<base::Semaphore::Permit> permit = state->frame_image_permits->try_acquire();
    if (!permit) co_return;
    auto cutting = cut_chunk_frames(state, *videos[target->file_path], std::move(*rows), target->id, generation);
    auto cut = co_await std::move(cutting);
    if (!cut) frame_image_answer_log()->debug("read-ahead of frame {} failed: {}", target->id, cut.error().message);
  }
}

}  // namespace

base::Task<base::Result<server::HttpResponse>> extract_frame_with_neighbours(std::shared_ptr<server::ServerState> state,
                                                                             media::LocalMediaPath video,
                                                                             std::int64_t frame_id,
                                                                             std::int64_t offset_index,
                                                                             std::uint64_t path_cache_generation) {
  if (state->frame_path_cache) {
    // A cut under way that holds this frame (a read-ahead's, or another request's) is waited
    // for, and its picture served as soon as the cut has written it: a run decodes from its
    // chunk's key frame and writes a hundred pictures, and the frames at its start should not
    // wait for the last. Once the run has ended the picture is in the cache, unless a delete
    // came between.
    if (auto cut = cuts_under_way().covering(video.text(), offset_index)) {
      while (!cut->done.load()) {
        const std::string prefix = cut->files_prefix();
        if (!prefix.empty() && state->frame_path_cache->generation() == path_cache_generation) {
          // The cut's own picture, in its private folder outside the data folder.
          auto picture = media::LocalMediaPath::trusted(fmt::format("{}{}.jpg", prefix, offset_index));
          auto reading = read_file_blocking(std::move(picture));
          auto written = co_await std::move(reading);
          if (written) {
            read_ahead_of(state, frame_id);
            co_return image_answer(std::move(*written), kFrameImageCaching);
          }
        }
        co_await base::sleep_for(std::chrono::milliseconds(5));
      }
      FramePathCache::Lookup cached = state->frame_path_cache->try_lookup(frame_id);
      if (cached.outcome == FramePathCache::LookupOutcome::kHit &&
          state->frame_path_cache->generation() == path_cache_generation) {
        server::HttpResponse answer = co_await jpeg_response(std::move(*cached.path));
        if (answer.status == 200) {
          read_ahead_of(state, frame_id);
          co_return answer;
        }
      }
    }
    auto rows = co_await db::get_chunk_frames(*state->db, frame_id, std::max<std::int64_t>(0, offset_index - kCutBefore),
                                              offset_index + kCutAfter);
    if (rows && rows->size() > 1) {
      std::optional<media::LocalMediaPath> own;
      {
        // Given back before a cut of the frame alone, which waits for a permit of its own.
        base::Semaphore::Permit permit = co_await state->frame_image_permits->acquire();
        auto cutting = cut_chunk_frames(state, video, std::move(*rows), frame_id, path_cache_generation);
        auto cut = co_await std::move(cutting);
        if (cut && *cut) {
          own = std::move(**cut);
        } else {
          frame_image_answer_log()->debug("joint cut around frame {} failed ({}); cutting it alone", frame_id,
                                          cut ? "not among the cut frames" : cut.error().message);
        }
      }
      if (own) {
        server::HttpResponse answer = co_await jpeg_response(std::move(*own));
        if (answer.status == 200) {
          read_ahead_of(state, frame_id);
          co_return answer;
        }
      }
    }
  }
  co_return co_await extract_frame_from_video(std::move(state), std::move(video), frame_id, offset_index, false,
                                              path_cache_generation);
}

void read_ahead_of(std::shared_ptr<server::ServerState> state, std::int64_t frame_id) {
  if (!state->frame_path_cache || !state->db || !state->frame_image_permits) return;
  auto* runtime = base::Runtime::current();
  if (!runtime) return;
  if (read_aheads_running.fetch_add(1) >= kReadAheadsAtOnce) {
    read_aheads_running.fetch_sub(1);
    return;
  }
  std::shared_ptr<void> slot(nullptr, [](void*) { read_aheads_running.fetch_sub(1); });
  runtime->spawn(read_ahead(std::move(state), frame_id, std::move(slot)), "frame read-ahead");
}

}  // namespace glimmerbox::engine::routes
