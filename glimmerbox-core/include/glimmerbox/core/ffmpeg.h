#pragma once
// Where the ffmpeg executable is, and what its children start with. The executable is looked
// up once per process, on PATH and then at the system package's location; nothing is
// downloaded and the working folder is never searched (a binary planted there must not run in
// place of the system's). Messages go to the log target "glimmerbox_core::ffmpeg".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/process.h"

namespace glimmerbox::core {

// Media encoders write their output under its name with this suffix added and give it the
// name only once the file is whole: a file with the suffix is what a killed run left mid-encode.
inline constexpr std::string_view kUnfinishedMediaSuffix = ".encoding";

// Where discover_ffmpeg looks, in this order.
struct FfmpegSearchPlaces {
  // The value of PATH; nothing when it is unset. Only absolute entries are searched: empty and
  // relative entries would name the working folder.
  std::optional<std::string> path_env;
  // The executable the distribution's package installs.
  std::filesystem::path installed = "/usr/bin/ffmpeg";
};

// PATH of this process and the default installed location.
FfmpegSearchPlaces process_ffmpeg_search_places();

// The first executable regular file (symlinks followed) named "ffmpeg" in the PATH entries in
// their order, else `places.installed` when it is one, else nothing. Never fails otherwise.
// Blocks on the file system; thread-safe.
std::optional<std::filesystem::path> discover_ffmpeg(const FfmpegSearchPlaces& places);

// The result of discover_ffmpeg(process_ffmpeg_search_places()), computed by the first caller
// while concurrent first callers wait, then kept for the life of the process: an ffmpeg
// installed or removed later is noticed at the next start only. Thread-safe; after the first
// call it is a copy.
std::optional<std::filesystem::path> find_ffmpeg_path();

// The options every ffmpeg and ffprobe child starts from (the engine's cuts, probes and
// encoders, audio's segment encodes and decodes): `program`, `args`, and the environment it
// runs with. ffmpeg and ffprobe link OpenBLAS (through one of the many libraries they load),
// whose start makes a pool of one spinning thread for each core the child may use before the
// tool's own code runs; nothing a cut, probe, encode or decode does calls it, and on a 15-core
// machine that pool doubled a frame cut's CPU time (0.8 of 1.5 CPU-seconds, the tool's own work
// being 0.7): it is kept to the calling thread.
[[nodiscard]] base::ProcessOptions media_tool_options(std::string program, std::vector<std::string> args);

}  // namespace glimmerbox::core
