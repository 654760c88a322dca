#pragma once
// Joining existing video files into one MP4 without re-encoding, with ffmpeg's concat demuxer.
// Log target "glimmerbox_engine::video_utils".
//
// Each input must be a media file inside the data folder that ffmpeg decodes cleanly; others
// are logged ("invalid file in merging, skipping: <reason>") and left out. The accepted inputs
// are written, in request order, to the list file "input_list.txt" in the output folder (one
// line "file '<path>'" each, a single quote written as '\''), ffmpeg copies their streams into
// "output_<uuid v4>.mp4" beside it, and the list file is deleted. The list name is fixed, so
// merges run one at a time, process-wide.

#include <filesystem>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::media {

// The line of one input in a concat list: "file '" + path with each ' as '\'' + "'\n". Pure.
std::string concat_list_line(const std::string& path);

// Merges `video_paths` (each checked against `data_dir`) into a new file in `output_dir` and
// returns its full path. Errors, each ending the merge: "failed to create output directory:
// <e>", the file system's error for the list file, "failed to find ffmpeg path", the start
// error, "ffmpeg failed to merge videos. error: <stderr>", "ffmpeg reported success, but output
// file not found: <path>". With no valid input ffmpeg still runs on the empty list and fails.
[[nodiscard]] base::Task<base::Result<std::string>> merge_videos(std::vector<std::string> video_paths,
                                                                std::filesystem::path data_dir,
                                                                std::filesystem::path output_dir);

}  // namespace glimmerbox::engine::media
