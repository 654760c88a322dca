#pragma once
// Frames of one video chunk decoded by one ffmpeg process and read from its standard output as
// they come, at the chunk's own size: the video export hands them to its encoder one at a time,
// so no picture of the recording is written to disk for it and only the frame in hand is held
// (ffmpeg waits on the full pipe meanwhile). Log target "glimmerbox_engine::video_utils".
//
// The process seeks to the first frame asked for (where cut_start says: the frame's time rounded
// down, or earlier in a file with B-frames, so that the first frame kept is that one) and keeps the others by their distance from it in decoded frames
// (ffmpeg's select filter), which names frames exactly, as the index of a frame in its chunk
// does. The frames come as PAM pictures (RGBA) through a pipe. The video path was checked
// against the data folder by the caller and reaches ffmpeg as a "file:" URL with only the file
// protocol allowed.
//
// Blocking; one thread uses a reader at a time. Dropping a reader kills its process.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/video_metadata.h"

namespace glimmerbox::engine::media {

class ChunkFrameReader {
 public:
  // The most runs of consecutive frames one process is asked for: the select expression grows
  // with them.
  static constexpr std::size_t kMaxRanges = 256;

  // Starts ffmpeg (`ffmpeg`) on `video` for the frames `offsets`: ascending, distinct, at most
  // kMaxRanges runs of consecutive ones, and none past the chunk's last frame when `info`
  // knows the duration. Errors: an empty or unordered list, the start error.
  [[nodiscard]] static base::Result<ChunkFrameReader> open(const std::filesystem::path& ffmpeg,
                                                           const LocalMediaPath& video,
                                                           const std::vector<std::int64_t>& offsets,
                                                           const VideoInfo& info);
  ChunkFrameReader(ChunkFrameReader&&) noexcept;
  ChunkFrameReader& operator=(ChunkFrameReader&&) noexcept;
  ~ChunkFrameReader();

  // The next frame asked for, in offset order; none once ffmpeg has sent all it will (fewer
  // than asked when it failed: finish() says why). Errors: a picture that does not read, a
  // time-out (no frame within a minute).
  [[nodiscard]] base::Result<std::optional<RgbaImage>> next();
  // Waits for ffmpeg to end (killing it first when frames were left unread): "ffmpeg failed:
  // <its error output>" for a failed decode.
  [[nodiscard]] base::Result<void> finish();

  // The select filter keeping frames `offsets` counted from the first: "select='between(n\,0\,2)+..."
  [[nodiscard]] static std::string select_filter(const std::vector<std::int64_t>& offsets);
  // How many runs of consecutive frames `offsets` (ascending) holds.
  [[nodiscard]] static std::size_t ranges_in(const std::vector<std::int64_t>& offsets);

 private:
  struct Impl;  // the ffmpeg child and the bytes read ahead, in chunk_frame_reader.cpp
  explicit ChunkFrameReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::engine::media
