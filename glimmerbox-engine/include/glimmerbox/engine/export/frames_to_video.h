#pragma once
// Frames to video: an ordered list of image files, or pictures handed over one at a time,
// become one H.265 video (fragmented MP4), one video frame per picture in order, so a picture's
// place in the list is its frame index in the file. Used by the content import (files) and the
// frame export (pictures decoded from their chunks as the encoder takes them).
//
// The images are read and decoded here, never by ffmpeg: each path must lie inside the data
// folder (the paths come from requests), and ffmpeg only receives raw pixels on its stdin and
// the output as a "file:" URL. Every frame takes the size of the first one (rounded down to
// even numbers, as the encoder needs); a frame of another shape is scaled to fit and centred
// on black, so its aspect ratio is kept.
//
// Bounds: at most kMaxFramesPerVideo images per call, and at most the writer's `max_encoders`
// ffmpeg processes at once (further calls wait their turn). ffmpeg's exit status is checked:
// an encode that failed is a failure, not a success with a broken file.
//
// Thread-safe: one FramesToVideoWriter serves any number of concurrent calls. Messages go to
// the log target "glimmerbox_engine::video".

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/api/content_types.h"
#include "glimmerbox/engine/media/frame_image.h"

namespace glimmerbox::engine::exports {

// The most images one video may hold.
inline constexpr std::size_t kMaxFramesPerVideo = 10'000;
// Frame rates above this are lowered to it.
inline constexpr double kMaxVideoFps = 30.0;

// The encoder preset for a quality name (its CRF comes from media::video_quality_to_crf):
// "high" fast, "max" medium, anything else ultrafast.
std::string video_quality_to_preset(std::string_view quality);

// A new, empty file `<prefix>_<UTC time>_<random>.mp4` in `folder`, created exclusively so two
// writers never share a name. `folder` must exist, and is reached from `within` (the data
// folder) through real folders only (base::FileWrite::within). Blocking.
[[nodiscard]] base::Result<std::filesystem::path> create_unique_video_path(const std::filesystem::path& folder,
                                                                           std::string_view prefix,
                                                                           const std::filesystem::path& within);

// The next picture to encode, called on the blocking pool until it gives none; an error ends
// the encode with it. Only the picture in hand is held.
using PictureSource = std::function<base::Result<std::optional<media::RgbaImage>>()>;

// The picture file at `path`, which must lie inside `data_dir`, decoded (JPEG, PNG, WebP, and
// what stb_image reads). Blocking.
[[nodiscard]] base::Result<media::RgbaImage> read_picture_file(const std::filesystem::path& data_dir,
                                                               const std::string& path);

class FramesToVideoWriter {
 public:
  // `data_dir`: the folder every image and every output must lie in. `max_encoders`: ffmpeg
  // processes at once.
  FramesToVideoWriter(std::filesystem::path data_dir, std::size_t max_encoders = 2);
  ~FramesToVideoWriter();
  FramesToVideoWriter(const FramesToVideoWriter&) = delete;
  FramesToVideoWriter& operator=(const FramesToVideoWriter&) = delete;

  // Writes `frames` (only their file_path is used) to `output_path` at `fps` (above 30 is
  // lowered to 30, with a warning). ffmpeg writes a temporary file beside `output_path`, in its
  // folder as entered from the data folder through real folders only (base::FileReplacement,
  // handed to ffmpeg by its child_path), which replaces `output_path` once ffmpeg exited 0.
  // Errors: ffmpeg not found, too many frames, a path outside the data folder (or a folder on
  // the way that is a link), an image that cannot be read or decoded, the process start, a
  // write into ffmpeg, and ffmpeg failing ("ffmpeg failed: ..."). After an error `output_path`
  // is as it was; the caller decides what to do with it.
  [[nodiscard]] base::Task<base::Result<void>> write_frames_to_video(std::vector<api::content::FrameContent> frames,
                                                                     std::filesystem::path output_path, double fps);
  // Writes the pictures `pictures` gives to `output_path`, as write_frames_to_video does; the
  // number written. "no frames to write" when it gives none (no encoder is started).
  [[nodiscard]] base::Task<base::Result<std::size_t>> write_pictures_to_video(PictureSource pictures,
                                                                              std::filesystem::path output_path,
                                                                              double fps);

 private:
  struct Impl;  // the concurrency bound and the data folder, in frames_to_video.cpp
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::engine::exports
