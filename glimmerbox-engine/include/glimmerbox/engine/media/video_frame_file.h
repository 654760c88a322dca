#pragma once
// One frame of a video chunk cut out as a JPEG file, for the frame-image and on-demand OCR
// endpoints, with a missing video told apart from a damaged one; and the sweep that removes
// extracted files after an hour. Log target "glimmerbox_engine::video_utils".
//
// Extracted files go to a private folder of this process (created with mkdtemp, mode 0700,
// under the system's temporary folder), never to a fixed shared path that another user could
// create first or fill with links.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/media/frame_cuts.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/video_metadata.h"

namespace glimmerbox::engine::media {

// The ffmpeg "-q:v" value for the engine's video quality setting: "max" "2", "high" "4",
// "low" "18", anything else (case-sensitive) "10".
std::string jpeg_quality_for_video_quality(std::string_view video_quality);

// Where frame `offset_index` of a video like `info` is found. Every road to a frame's picture
// (the frame image, the search's pictures, on-demand OCR, the export) takes its position from
// these, so that they all serve the same picture for a frame.
//
// The index itself, at least 0 and at most the last frame's when the frames were counted: an
// offset past the end stands for the last frame, as a seek past the end would give it.
std::int64_t clamp_frame_index(std::int64_t offset_index, const VideoInfo& info);
// That frame's time in whole milliseconds, index / fps (fps 1 when none is known), rounded
// down, never up: ffmpeg keeps the first frame presented at or after the seek point, so
// rounding up past a frame's time would return the next frame.
std::int64_t frame_time_millis(std::int64_t offset_index, const VideoInfo& info);
// The same as text with three decimals, an "-ss" value.
std::string frame_seek_text(std::int64_t offset_index, const VideoInfo& info);

// Where ffmpeg starts reading a video like `info` to cut the frames from `offset_index` on:
// the "-ss" value, and a select filter that keeps the frames from that one on (empty when the
// seek lands on the frame itself). In a file without B-frames the seek is frame_seek_text's;
// in one with them it lies twice the reorder depth in frames earlier (at 0 at the earliest), so
// that the picture shown just before an open-GOP key frame, which is decoded after it, is cut
// from a decode that can build it, not replaced by the key frame's picture.
struct CutStart {
  std::string seek;
  std::string select;
  // `rest` (a filter chain, possibly empty) after the select filter when there is one.
  std::string filters_before(std::string_view rest) const;
};
CutStart cut_start(std::int64_t offset_index, const VideoInfo& info);
// The same for the frame first shown at or after `millis` into a video of `fps` frames a second
// whose reorder depth is `reorder_depth`.
CutStart cut_start_at(std::int64_t millis, int reorder_depth, double fps);

// The folder of extracted frames of this process, "glimmerbox_frames-XXXXXX" in TMPDIR, created
// on first use (and again if it was removed) while the frame cuts are open (frame_cuts.h; else
// kCutsStoppedText). The process holds a lock on it while it is in use. Blocking.
[[nodiscard]] base::Result<std::filesystem::path> extracted_frames_folder();
// Removes the extracted-frames folders that ended processes left in TMPDIR (killed, or stopped
// by a build that did not remove them): those of this user whose lock no process holds. Our own
// folder, and those of engines still running, stay. Returns how many went. Blocking.
std::size_t remove_leftover_extracted_frames_folders();

// Extracts frame `offset_index` of `video` into a new file "frame_<index>_<uuid>.jpg" of the
// extracted-frames folder and returns its path. `jpeg_quality` is a "-q:v" value. Errors:
//   "failed to find ffmpeg path";
//   "VIDEO_NOT_FOUND: <path>" when the file's metadata cannot be read;
//   "VIDEO_CORRUPTED: empty file <path>", "VIDEO_CORRUPTED: file too small (<n> bytes) <path>"
//     below 1024 bytes, "VIDEO_CORRUPTED: cannot read metadata from <path> - <message>" when the
//     probe fails with a message holding "moov", "invalid data" or "no such file" (any case);
//     other probe failures are logged and fps 1 with no duration limit are used;
//   the folder's error, the start error, a time-out;
//   "ffmpeg process failed: <stderr>" (after INFO "ffmpeg error: <stderr>");
//   "failed to extract frame: file not created".
// A success starts cleanup_old_frames on the folder in the background. `recorded_fps`, the rate
// the database has for the chunk (0: none), lets the first cut of a file not yet probed start
// beside the probe, and stand when the probe finds that rate and no B-frames.
[[nodiscard]] base::Task<base::Result<std::string>> extract_video_frame_file(LocalMediaPath video,
                                                                            std::int64_t offset_index,
                                                                            std::string jpeg_quality,
                                                                            double recorded_fps = 0);

// The frames `first_offset` to `first_offset + count - 1` of `video`, cut by one ffmpeg run
// (the file is decoded once, from the key frame before the first, where one cut a frame would
// decode from that key frame again for each) into files of the extracted-frames folder, each
// the picture extract_video_frame_file cuts of its offset. Element i is the path of offset
// first_offset + i, "" where ffmpeg wrote none (past the end of the video); the list is cut
// short at the video's last frame when its length is known. Errors as extract_video_frame_file,
// and "no frames to cut" for a negative offset or a count below 1. `on_start`, when given, is
// called just before ffmpeg starts with the path prefix of its files: offset k's picture is
// "<prefix><k>.jpg", whole as soon as it exists (ffmpeg writes each under a temporary name and
// renames it), for a caller that serves a picture before the run has ended. With `background`
// the run is a background cut (frame_cuts.h), held while a foreground cut runs.
[[nodiscard]] base::Task<base::Result<std::vector<std::string>>> extract_video_frame_files(
    LocalMediaPath video, std::int64_t first_offset, std::int64_t count, std::string jpeg_quality,
    std::function<void(const std::string&)> on_start = {}, std::shared_ptr<BackgroundCut> background = nullptr);

// Removes those of `files` that lie in the extracted-frames folder (frames cut from video,
// whose frames were deleted); any other path, a snapshot's say, is left alone. Blocking.
void remove_extracted_frames(const std::vector<LocalMediaPath>& files);
// Removes every file of the extracted-frames folder (the vault locked the data away). Blocking.
void remove_all_extracted_frames();
// Removes the extracted-frames folder with what it holds (the engine stopped: the pictures of a
// scrub can fill it with hundreds, and nothing else ever removes a folder of an ended process).
// A later cut makes a new one. Blocking.
void remove_extracted_frames_folder();

// Deletes the files of `folder` last modified more than an hour ago. Failures are logged
// (ERROR "Failed to remove old frame: <error>", "Failed to cleanup old frames: <error>").
base::Task<void> cleanup_old_frames(std::filesystem::path folder);

}  // namespace glimmerbox::engine::media
