#include "glimmerbox/engine/routes/frame_image_answer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <deque>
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
                                                                        std::uint64_t path_cache_generation,
                                                                        double recorded_fps) {
  // Held until the answer is built; dropped with this frame when the caller's time limit
  // abandons the work.
  base::Semaphore::Permit permit = co_await state->frame_image_permits->acquire();
  const std::string quality = media::jpeg_quality_for_video_quality(state->video_quality);
  auto extracting = media::extract_video_frame_file(std::move(video), offset_index, quality, recorded_fps);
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

// The neighbours cut after a missed frame was served: mostly older ones, as a timeline is mostly
// scrubbed back in time.
constexpr std::int64_t kCutBefore = 64;
constexpr std::int64_t kCutAfter = 16;
// How far ahead of a served picture a read-ahead looks, and how many frames beyond it cuts.
constexpr std::uint32_t kReadAheadDistance = 100;
constexpr std::int64_t kReadAheadSpan = 100;

// Background cuts running at once: one can cut the rest of a chunk while the other cuts the
// next chunk. Each holds a blocking thread of the frame lane while it runs (or is held).
constexpr std::size_t kBackgroundAtOnce = 2;
// Background cuts waiting for one of those: a scrub that moves on leaves the cuts of where it was
// behind, and the oldest of them goes when a newer one comes.
constexpr std::size_t kBackgroundWaiting = 4;

// Read-ahead plans (database work, no cut) under way in this process, at most two.
constexpr int kReadAheadPlansAtOnce = 2;
std::atomic<int> read_ahead_plans{0};

// A request waits for a read-ahead under way that will make its picture only when the cut has at
// most this many pictures to write before it: the cut writes them one after the other, each
// costing about a frame's decoding and a full-screen JPEG, where the frame cut alone costs the
// decoding from its key frame (a compacted chunk's key frames are spaced for that to take about
// a quarter of a second) while the read-ahead is held. The neighbours of a frame just served
// are waited for wherever the frame lies in them: a scrub going back from that frame asks for
// them one after the other, and each cut alone would decode from the key frame again.
constexpr std::int64_t kWaitAhead = 8;

// A background cut's progress, shared with the requests that come to wait for one of its
// pictures.
struct CutProgress {
  CutProgress(std::int64_t first_offset, bool of_neighbours) : first(first_offset), neighbours(of_neighbours) {}
  const std::int64_t first;          // the offset of its first picture
  const bool neighbours;             // the neighbours of a served frame, not a read-ahead
  std::atomic<bool> started{false};  // its ffmpeg run was asked for
  std::atomic<bool> done{false};
  const std::shared_ptr<media::BackgroundCut> standing = std::make_shared<media::BackgroundCut>();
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

// The background cuts queued or under way in this process, so that a frame one of them will
// make is not planned a second time, and a request for a frame one is making waits for it
// instead of cutting it again beside it.
class CutsUnderWay {
 public:
  struct Cut {
    std::string video;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::shared_ptr<CutProgress> progress;
  };
  // Registered until the returned progress's owner calls finish().
  std::shared_ptr<CutProgress> start(std::string video, std::int64_t first, std::int64_t last, bool neighbours) {
    auto progress = std::make_shared<CutProgress>(first, neighbours);
    std::lock_guard lock(mutex_);
    cuts_.push_back(Cut{std::move(video), first, last, progress});
    return progress;
  }
  void finish(const std::shared_ptr<CutProgress>& progress) {
    progress->done.store(true);
    std::lock_guard lock(mutex_);
    std::erase_if(cuts_, [&](const Cut& cut) { return cut.progress == progress; });
  }
  // The progress of a cut queued or under way that holds `offset` of `video`; none without one.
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

// Ends the registration of a cut when the cut's job ends or is dropped.
struct CutRegistration {
  std::shared_ptr<CutProgress> progress;
  CutRegistration() = default;
  explicit CutRegistration(std::shared_ptr<CutProgress> p) : progress(std::move(p)) {}
  CutRegistration(CutRegistration&&) noexcept = default;
  CutRegistration& operator=(CutRegistration&& other) noexcept {
    if (this != &other) {
      end();
      progress = std::move(other.progress);
    }
    return *this;
  }
  ~CutRegistration() { end(); }

 private:
  void end() {
    if (progress) cuts_under_way().finish(progress);
    progress.reset();
  }
};

// Cuts the frames of `video` from the first of `frames` (rows of one chunk, by offset) to the
// last in one run and hands those of `frames` to the frame path cache; the pictures the cache
// did not take (and those of offsets between that `frames` leaves out) are removed. Blocking
// work goes to the pool.
base::Task<base::Result<void>> cut_chunk_frames(std::shared_ptr<server::ServerState> state, media::LocalMediaPath video,
                                                std::vector<db::ChunkFrame> frames, std::uint64_t generation,
                                                std::shared_ptr<CutProgress> progress) {
  const std::int64_t first = frames.front().offset;
  const std::int64_t count = frames.back().offset - first + 1;
  progress->started.store(true);
  auto cutting = media::extract_video_frame_files(
      std::move(video), first, count, media::jpeg_quality_for_video_quality(state->video_quality),
      [progress](const std::string& prefix) { progress->set_files_prefix(prefix); }, progress->standing);
  base::Result<std::vector<std::string>> files = co_await std::move(cutting);
  if (!files) co_return base::fail(std::move(files.error()));
  std::vector<bool> kept(files->size(), false);
  // The cut files the cache lets go of are removed too: a scrub through a day cuts every frame
  // it passes, and the cache's bound then bounds the disk they take.
  std::vector<media::LocalMediaPath> unused;
  for (const db::ChunkFrame& frame : frames) {
    const auto at = static_cast<std::size_t>(frame.offset - first);
    if (at >= files->size() || (*files)[at].empty()) continue;
    // A picture of the frame cut alone meanwhile stays: a request may be reading its file.
    if (state->frame_path_cache->try_lookup(frame.id).outcome == FramePathCache::LookupOutcome::kHit) continue;
    media::LocalMediaPath path = media::LocalMediaPath::trusted((*files)[at]);
    if (state->frame_path_cache->try_insert(frame.id, std::move(path), generation, &unused)) kept[at] = true;
  }
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (!kept[i] && !(*files)[i].empty()) unused.push_back(media::LocalMediaPath::trusted((*files)[i]));
  }
  if (!unused.empty()) {
    auto removing = base::spawn_blocking([&unused] { media::remove_extracted_frames(unused); });
    co_await std::move(removing);
  }
  co_return base::Result<void>{};
}

// One background cut: the frames of a chunk around a served frame, or ahead of a scrub.
struct BackgroundJob {
  enum class Kind { kReadAhead, kNeighbours };  // in the order the queue favours them
  Kind kind = Kind::kReadAhead;
  // Weak: a queued job keeps no stopped engine's state alive; it is dropped when that has gone.
  std::weak_ptr<server::ServerState> state;
  media::LocalMediaPath video;
  std::vector<db::ChunkFrame> frames;
  std::uint64_t generation = 0;
  CutRegistration registration;
};

// The background cuts of this process: at most kBackgroundAtOnce run, the others wait (the
// neighbours of a served frame before read-aheads, the newest first), at most kBackgroundWaiting
// of them. Each runs as a background cut (media/frame_cuts.h): held while a picture someone
// waits for is cut. Thread-safe.
class BackgroundCuts {
 public:
  // Queues `job` and starts what may start, on the caller's runtime.
  void add(BackgroundJob job) {
    std::vector<BackgroundJob> starting;
    {
      std::lock_guard lock(mutex_);
      const auto behind = std::find_if(waiting_.begin(), waiting_.end(),
                                       [&job](const BackgroundJob& queued) { return queued.kind <= job.kind; });
      waiting_.insert(behind, std::move(job));
      // The last waiting is the oldest of the least favoured kind; its registration ends with it.
      if (waiting_.size() > kBackgroundWaiting) waiting_.pop_back();
      starting = take_startable_locked();
    }
    start(std::move(starting));
  }

 private:
  // Frees the job's running slot when its task ends, or is dropped without having run.
  class Slot {
   public:
    explicit Slot(BackgroundCuts& cuts) : cuts_(cuts) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { cuts_.ended(); }

   private:
    BackgroundCuts& cuts_;
  };

  // The jobs that may start now, counted as running.
  std::vector<BackgroundJob> take_startable_locked() {
    std::vector<BackgroundJob> out;
    while (running_ < kBackgroundAtOnce && !waiting_.empty()) {
      out.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
      ++running_;
    }
    return out;
  }

  // Spawned outside the lock: a task dropped at once frees its slot, which takes the lock.
  void start(std::vector<BackgroundJob> jobs) {
    auto* runtime = base::Runtime::current();
    for (BackgroundJob& job : jobs) {
      auto slot = std::make_shared<Slot>(*this);
      if (runtime) runtime->spawn(run(std::move(job), std::move(slot)), "frame background cut");
    }
  }

  void ended() {
    std::vector<BackgroundJob> starting;
    {
      std::lock_guard lock(mutex_);
      --running_;
      starting = take_startable_locked();
    }
    start(std::move(starting));
  }

  static base::Task<void> run(BackgroundJob job, [[maybe_unused]] std::shared_ptr<Slot> slot) {
    std::shared_ptr<server::ServerState> state = job.state.lock();
    if (!state || !state->frame_path_cache) co_return;
    auto cutting = cut_chunk_frames(state, std::move(job.video), std::move(job.frames), job.generation,
                                    job.registration.progress);
    auto cut = co_await std::move(cutting);
    if (!cut) frame_image_answer_log()->debug("background cut failed: {}", cut.error().message);
  }

  std::mutex mutex_;
  std::deque<BackgroundJob> waiting_;  // guarded by mutex_; the next to start first
  std::size_t running_ = 0;            // guarded by mutex_
};

BackgroundCuts& background_cuts() {
  // Never destroyed: a job's task may end after static destruction has begun.
  static BackgroundCuts* const cuts = new BackgroundCuts();
  return *cuts;
}

// Queues the cut of `frames` (rows of one chunk of `video`, by offset, at least one) and
// registers it as under way from now on.
void queue_background_cut(const std::shared_ptr<server::ServerState>& state, BackgroundJob::Kind kind,
                          media::LocalMediaPath video, std::vector<db::ChunkFrame> frames, std::uint64_t generation) {
  CutRegistration registration(cuts_under_way().start(video.text(), frames.front().offset, frames.back().offset,
                                                      kind == BackgroundJob::Kind::kNeighbours));
  background_cuts().add(BackgroundJob{kind, state, std::move(video), std::move(frames), generation,
                                      std::move(registration)});
}

// Plans the read-aheads of a served picture of `frame_id`: in each direction, the nearest video
// frame within kReadAheadDistance that has no picture and that no cut queued or under way will
// make, and kReadAheadSpan frames of its chunk beyond it. `slot` frees the plan's slot when the
// task ends, or is dropped without having run.
base::Task<void> plan_read_ahead(std::shared_ptr<server::ServerState> state, std::int64_t frame_id,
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
    queue_background_cut(state, BackgroundJob::Kind::kReadAhead, *videos[target->file_path], std::move(*rows),
                         generation);
  }
}

// Whether a request for `offset` waits for the cut: it cuts a served frame's neighbours, or has at
// most kWaitAhead pictures to write before that of `offset` (it started that near, or has
// written the picture kWaitAhead before it).
base::Task<bool> worth_waiting_for(const CutProgress& cut, std::int64_t offset) {
  if (cut.neighbours || offset - cut.first <= kWaitAhead) co_return true;
  const std::string prefix = cut.files_prefix();
  if (prefix.empty()) co_return false;
  const std::string file = fmt::format("{}{}.jpg", prefix, offset - kWaitAhead);
  co_return co_await base::spawn_blocking([&file] {
    std::error_code ec;
    return std::filesystem::exists(file, ec);
  });
}

// A picture of frame `offset` of `video` that a background cut makes, as soon as the cut has
// written it; none when no cut covers it, when the one that does has not started or is a
// read-ahead with more than kWaitAhead pictures to write before it (the frame is then cut alone, which is quicker
// than waiting for what the queue or the cut holds before it), or when the cut ended without it
// (or a delete came between).
base::Task<std::optional<server::HttpResponse>> from_background_cut(const std::shared_ptr<server::ServerState>& state,
                                                                    const media::LocalMediaPath& video,
                                                                    std::int64_t frame_id, std::int64_t offset,
                                                                    std::uint64_t generation) {
  std::shared_ptr<CutProgress> cut = cuts_under_way().covering(video.text(), offset);
  if (!cut || !cut->started.load()) co_return std::nullopt;
  auto nearing = worth_waiting_for(*cut, offset);
  if (!co_await std::move(nearing)) co_return std::nullopt;
  // Someone waits for it now: it runs as a foreground cut from here on.
  cut->standing->promote();
  // The pictures are written one after the other from the cut's first frame; the one asked for
  // is served the moment it exists, not once the run has written the rest.
  while (!cut->done.load()) {
    const std::string prefix = cut->files_prefix();
    if (!prefix.empty() && state->frame_path_cache->generation() == generation) {
      // The cut's own picture, in its private folder outside the data folder.
      auto picture = media::LocalMediaPath::trusted(fmt::format("{}{}.jpg", prefix, offset));
      auto reading = read_file_blocking(std::move(picture));
      auto written = co_await std::move(reading);
      if (written) co_return image_answer(std::move(*written), kFrameImageCaching);
    }
    co_await base::sleep_for(std::chrono::milliseconds(5));
  }
  FramePathCache::Lookup cached = state->frame_path_cache->try_lookup(frame_id);
  if (cached.outcome != FramePathCache::LookupOutcome::kHit || state->frame_path_cache->generation() != generation) {
    co_return std::nullopt;
  }
  server::HttpResponse answer = co_await jpeg_response(std::move(*cached.path));
  if (answer.status != 200) co_return std::nullopt;
  co_return answer;
}

}  // namespace

base::Task<base::Result<server::HttpResponse>> extract_frame_with_neighbours(std::shared_ptr<server::ServerState> state,
                                                                             media::LocalMediaPath video,
                                                                             std::int64_t frame_id,
                                                                             std::int64_t offset_index,
                                                                             std::uint64_t path_cache_generation,
                                                                             double recorded_fps) {
  if (!state->frame_path_cache) {
    co_return co_await extract_frame_from_video(std::move(state), std::move(video), frame_id, offset_index, false,
                                                path_cache_generation, recorded_fps);
  }
  auto waiting = from_background_cut(state, video, frame_id, offset_index, path_cache_generation);
  if (std::optional<server::HttpResponse> made = co_await std::move(waiting)) {
    read_ahead_of(state, frame_id);
    co_return std::move(*made);
  }
  // The frame alone first: a cut decodes its chunk from the key frame before the frame, and each
  // picture more that the run writes before the one asked for (a full-screen JPEG takes about as
  // long as decoding the frame) would delay the answer.
  auto alone = extract_frame_from_video(state, video, frame_id, offset_index, false, path_cache_generation, recorded_fps);
  base::Result<server::HttpResponse> answer = co_await std::move(alone);
  if (!answer) co_return answer;
  // Then its neighbours, in the background, for a scrub that goes on from it.
  auto rows = co_await db::get_chunk_frames(*state->db, frame_id, std::max<std::int64_t>(0, offset_index - kCutBefore),
                                            offset_index + kCutAfter);
  if (rows) {
    // The frame itself is in the cache already, and a scrub may be reading its file.
    std::erase_if(*rows, [frame_id](const db::ChunkFrame& row) { return row.id == frame_id; });
    if (!rows->empty()) {
      queue_background_cut(state, BackgroundJob::Kind::kNeighbours, std::move(video), std::move(*rows),
                           path_cache_generation);
    }
  }
  read_ahead_of(state, frame_id);
  co_return answer;
}

void read_ahead_of(std::shared_ptr<server::ServerState> state, std::int64_t frame_id) {
  if (!state->frame_path_cache || !state->db) return;
  auto* runtime = base::Runtime::current();
  if (!runtime) return;
  if (read_ahead_plans.fetch_add(1) >= kReadAheadPlansAtOnce) {
    read_ahead_plans.fetch_sub(1);
    return;
  }
  std::shared_ptr<void> slot(nullptr, [](void*) { read_ahead_plans.fetch_sub(1); });
  runtime->spawn(plan_read_ahead(std::move(state), frame_id, std::move(slot)), "frame read-ahead");
}

}  // namespace glimmerbox::engine::routes
