#pragma once
// Frame rate and duration of video files, probed with ffprobe and kept in a process-wide cache
// because the frame endpoints ask for the same chunk files again and again. Log target
// "glimmerbox_engine::video_utils".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/media/local_media_path.h"

namespace glimmerbox::engine::media {

// Stands for "ffprobe reported no duration": large enough that no offset is ever clamped.
inline constexpr double kUnknownDuration = std::numeric_limits<double>::max();

struct VideoInfo {
  double fps = 1.0;                     // frames per second; 1.0 when ffprobe gave none usable
  double duration = kUnknownDuration;   // seconds
  // How many frames the decoder may hold back to reorder them (ffprobe's has_b_frames); 0 for
  // a file without B-frames, where every frame is shown in the order it is decoded.
  int reorder_depth = 0;
  // The frames the file holds, counted by ffprobe from its packets (one picture each); none when
  // they could not be counted. The count, not duration x fps, says where the file ends: ffprobe
  // rounds the duration to microseconds, and 4 frames at 30 per second then last 0.133333 s,
  // which is 3.99999 frames.
  std::optional<std::int64_t> frame_count;
  friend bool operator==(const VideoInfo&, const VideoInfo&) = default;
};

// The cache of successful probes, keyed by the path text as probed. Holds at most 1000 entries
// when one is added: an insertion that finds 1000 or more first removes the first 500 in key
// order (no age or use is tracked). Thread-safe: lookups share a lock, insertions take it
// alone; nothing is held while ffprobe runs.
class VideoMetadataCache {
 public:
  static constexpr std::size_t kMaxEntries = 1000;
  static constexpr std::size_t kPruneCount = 500;

  std::optional<VideoInfo> get(const std::string& path) const;
  void insert(const std::string& path, VideoInfo info);
  std::size_t size() const;
  // Drops the entries of `paths` (files of deleted video chunks).
  void remove(const std::vector<std::string>& paths);
  void clear();

  // The one cache of the process.
  static VideoMetadataCache& global();

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, VideoInfo> entries_;
};

// ffprobe beside `ffmpeg`: "ffprobe.exe" there when it exists, else "ffprobe" there when it
// exists, else the "ffprobe.exe" path (which then fails to start). Blocking; never fails.
std::filesystem::path find_ffprobe_path(const std::filesystem::path& ffmpeg);

// The pieces of `text` between `separator` characters that parse completely as 64-bit floats
// (decimal, exponent, "nan", "inf"), in order; the others are dropped.
std::vector<double> split_parse_f64_list(std::string_view text, char separator = '/');

// Reads ffprobe's JSON answer: the frame rate from streams[0].avg_frame_rate, else
// streams[0].r_frame_rate ("num/den", a positive quotient), the duration from format.duration
// (a text), the reorder depth from streams[0].has_b_frames (a whole number, 0 to 16), the frame
// count from streams[0].nb_read_packets, else streams[0].nb_frames (a whole number, as text or
// number; at least 0); members
// that are missing or unusable leave the defaults of VideoInfo. Fails only when
// the text is not JSON, with the parser's message.
[[nodiscard]] base::Result<VideoInfo> parse_ffprobe_metadata(std::string_view json_text);

// The frame rate, duration and frame count of `video`: from the cache, else by running ffprobe
// (found beside `ffmpeg`; it reads the file's packets, not its pictures, to count them) and
// caching a success. Errors: the start error, "ffprobe failed: <stderr>"
// for a non-zero exit, the JSON parser's message, or a time-out. Failures are not cached.
[[nodiscard]] base::Task<base::Result<VideoInfo>> get_video_metadata(std::filesystem::path ffmpeg,
                                                                     LocalMediaPath video);

}  // namespace glimmerbox::engine::media
