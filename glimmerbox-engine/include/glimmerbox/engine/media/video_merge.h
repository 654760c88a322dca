#pragma once
// Joining existing video files into one MP4 without re-encoding, with ffmpeg's concat demuxer.
// Log target "glimmerbox_engine::video_utils".
//
// Every input must lie inside the data folder (canonical, links followed): one that does not,
// or names a `cloud://` file, refuses the whole merge before ffmpeg runs on anything. Inputs
// that ffmpeg does not decode cleanly are logged ("invalid file in merging, skipping:
// <reason>") and left out. ffmpeg reads the accepted inputs through its concat demuxer in its
// safe mode, which takes only plain relative names: each input gets a link named by its
// position in a private folder beside the list, and the list file "input_list.txt" in the
// output folder names those links in request order (one line "file '<name>'" each). ffmpeg
// copies their streams into "output_<uuid v4>.mp4" beside it, with only the file protocol
// allowed; then the list and the links are deleted. The list name is fixed, so merges run one
// at a time, process-wide.

#include <filesystem>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::media {

// The line of one input in a concat list: "file '" + path with each ' as '\'' + "'\n". Pure.
std::string concat_list_line(const std::string& path);

// Merges `video_paths` (each checked against `data_dir`) into a new file in `output_dir` and
// returns its full path. Errors, each ending the merge: the path check's (kPermissionDenied
// "media path is outside the data folder: <path>", kInvalidInput for an empty or cloud path),
// kInvalidInput "no valid video to merge" when every input was skipped, "failed to create
// output directory: <e>", the file system's error for the list file or the links, "failed to
// find ffmpeg path", the start error, "ffmpeg failed to merge videos. error: <stderr>",
// "ffmpeg reported success, but output file not found: <path>".
[[nodiscard]] base::Task<base::Result<std::string>> merge_videos(std::vector<std::string> video_paths,
                                                                std::filesystem::path data_dir,
                                                                std::filesystem::path output_dir);

}  // namespace glimmerbox::engine::media
