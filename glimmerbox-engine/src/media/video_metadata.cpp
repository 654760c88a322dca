#include "glimmerbox/engine/media/video_metadata.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/media/frame_cuts.h"
#include "glimmerbox/engine/media/media_tool.h"

namespace glimmerbox::engine::media {

namespace fs = std::filesystem;

namespace {
auto video_metadata_log() { return base::logger("glimmerbox_engine::video_utils"); }
}  // namespace

std::optional<VideoInfo> VideoMetadataCache::get(const std::string& path) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void VideoMetadataCache::insert(const std::string& path, VideoInfo info) {
  std::unique_lock lock(mutex_);
  if (entries_.size() >= kMaxEntries) {
    auto end = entries_.begin();
    std::advance(end, static_cast<std::ptrdiff_t>(kPruneCount));
    entries_.erase(entries_.begin(), end);
    video_metadata_log()->debug("Video metadata cache pruned to {} entries", entries_.size());
  }
  entries_.insert_or_assign(path, info);
}

std::size_t VideoMetadataCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

void VideoMetadataCache::remove(const std::vector<std::string>& paths) {
  std::unique_lock lock(mutex_);
  for (const std::string& path : paths) entries_.erase(path);
}

void VideoMetadataCache::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

VideoMetadataCache& VideoMetadataCache::global() {
  static VideoMetadataCache cache;
  return cache;
}

fs::path find_ffprobe_path(const fs::path& ffmpeg) {
  auto beside = [&](const char* name) {
    fs::path p = ffmpeg;
    if (p.has_filename()) {
      p.replace_filename(name);
    } else {
      p /= name;
    }
    return p;
  };
  std::error_code ec;
  const fs::path exe = beside("ffprobe.exe");
  if (fs::exists(exe, ec)) return exe;
  const fs::path plain = beside("ffprobe");
  if (fs::exists(plain, ec)) return plain;
  return exe;
}

namespace {

// `text` read completely as a 64-bit float. strtod takes the decimal, exponent, "nan" and
// "inf" forms (and hexadecimal, which no tool here writes); leading blanks are refused.
std::optional<double> parse_f64(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t\n\r\f\v") != std::string_view::npos) return std::nullopt;
  const std::string piece(text);
  char* stop = nullptr;
  const double value = std::strtod(piece.c_str(), &stop);
  if (stop != piece.c_str() + piece.size()) return std::nullopt;
  return value;
}

// A member that is a whole number of at least 0, written as a number or as decimal text (ffprobe
// writes counts as text in JSON).
std::optional<std::int64_t> whole_number(const nlohmann::json& object, const char* member) {
  auto found = object.find(member);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    return value >= 0 ? std::optional<std::int64_t>(value) : std::nullopt;
  }
  if (!found->is_string()) return std::nullopt;
  const std::string& text = found->get_ref<const std::string&>();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::vector<double> split_parse_f64_list(std::string_view text, char separator) {
  std::vector<double> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto value = parse_f64(piece)) out.push_back(*value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

base::Result<VideoInfo> parse_ffprobe_metadata(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(base::ErrorCode::kInvalidInput, e.what());
  }
  VideoInfo info;
  if (!doc.is_object()) return info;
  if (auto streams = doc.find("streams"); streams != doc.end() && streams->is_array() && !streams->empty()) {
    const auto& first = (*streams)[0];
    if (first.is_object()) {
      // The average rate first: for a rate that is not a whole number (1.2 frames per second,
      // as compaction writes) ffprobe's r_frame_rate is a guess of the time base ("6/1") while
      // avg_frame_rate is the real one ("6/5"); seeking by the guess would serve other frames.
      for (const char* member : {"avg_frame_rate", "r_frame_rate"}) {
        auto rate = first.find(member);
        if (rate == first.end() || !rate->is_string()) continue;
        auto parts = split_parse_f64_list(rate->get_ref<const std::string&>(), '/');
        if (parts.size() == 2 && parts[1] != 0.0 && parts[0] / parts[1] > 0.0) {
          info.fps = parts[0] / parts[1];
          break;
        }
      }
      // The packets ffprobe counted (-count_packets), else the count the container states.
      for (const char* member : {"nb_read_packets", "nb_frames"}) {
        if (auto count = whole_number(first, member)) {
          info.frame_count = *count;
          break;
        }
      }
      // The codecs' own bound is 16 frames; a larger number is not a depth.
      if (auto depth = first.find("has_b_frames"); depth != first.end() && depth->is_number_integer()) {
        const auto value = depth->get<std::int64_t>();
        if (value >= 0 && value <= 16) info.reorder_depth = static_cast<int>(value);
      }
    }
  }
  if (auto format = doc.find("format"); format != doc.end() && format->is_object()) {
    if (auto duration = format->find("duration"); duration != format->end() && duration->is_string()) {
      if (auto value = parse_f64(duration->get_ref<const std::string&>())) info.duration = *value;
    }
  }
  return info;
}

base::Task<base::Result<VideoInfo>> get_video_metadata(fs::path ffmpeg, LocalMediaPath video) {
  const std::string key = video.text();
  auto& cache = VideoMetadataCache::global();
  if (auto hit = cache.get(key)) {
    video_metadata_log()->debug("Video metadata cache HIT for {}: fps={}, duration={}", key, hit->fps, hit->duration);
    co_return *hit;
  }
  video_metadata_log()->debug("Video metadata cache MISS for {}, calling ffprobe", key);
  const fs::path ffprobe = co_await base::spawn_blocking([&ffmpeg] { return find_ffprobe_path(ffmpeg); });
  std::vector<std::string> args{"-v",           "quiet", "-protocol_whitelist", "file",
                                "-print_format", "json",  "-select_streams",     "v:0",
                                "-count_packets",
                                "-show_entries",
                                "stream=r_frame_rate,avg_frame_rate,has_b_frames,nb_read_packets:format=duration",
                                "-show_format",  video.ffmpeg_url()};
  auto output = co_await run_frame_cut(ffprobe.string(), std::move(args));
  if (!output) co_return base::fail(output.error());
  if (!output->status.success()) {
    co_return base::fail(base::ErrorCode::kIo, "ffprobe failed: " + utf8_lossy(output->err));
  }
  const std::string text = utf8_lossy(output->out);
  video_metadata_log()->debug("ffprobe output: {}", text);
  auto info = parse_ffprobe_metadata(text);
  if (!info) co_return base::fail(info.error());
  video_metadata_log()->debug("Video FPS: {}, Duration: {}s", info->fps, info->duration);
  cache.insert(key, *info);
  co_return *info;
}

}  // namespace glimmerbox::engine::media
