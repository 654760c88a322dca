#pragma once
// Running ffmpeg and ffprobe from the media code: on the blocking pool, both outputs drained
// while the child runs, with a time limit, and the text of what they wrote to stderr.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/utf8.h"

namespace glimmerbox::engine::media {

// No media tool may hang a request or the compaction for ever; a single frame or probe takes
// well under a second, so this is generous.
inline constexpr std::chrono::milliseconds kMediaToolTimeout{60000};

// How a media tool's child is started, and who hears that it ended: by default it is started
// plainly; the frame cuts (frame_cuts.h) keep a list of theirs, to kill them on a stop. `start`
// runs on the blocking pool; `ended` is called once the child was reaped, or once the start
// failed, also when the caller was cancelled.
struct ToolStarter {
  std::function<base::Result<base::Child>(const base::ProcessOptions&)> start;
  std::function<void()> ended;
};

// The options every media tool child of the engine starts from: `program`, `args`, and the
// environment it runs with. ffmpeg and ffprobe link OpenBLAS (through one of the many libraries
// they load), whose start makes a pool of one spinning thread for each core the child may use
// before the tool's own code runs; nothing a frame cut, probe or encode does calls it, and on a
// 15-core machine that pool doubled a frame cut's CPU time (0.8 of 1.5 CPU-seconds, the tool's
// own work being 0.7): it is kept to the calling thread.
[[nodiscard]] base::ProcessOptions media_tool_options(std::string program, std::vector<std::string> args);

// Runs `program` with `args` to completion (stdin /dev/null), at idle priority when asked. The
// start error, or kTimeout after `timeout`; a non-zero exit is not an error here.
[[nodiscard]] base::Task<base::Result<base::ProcessOutput>> run_media_tool(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout = kMediaToolTimeout,
    bool idle_priority = false, ToolStarter starter = {});

using base::is_valid_utf8;
using base::utf8_lossy;

}  // namespace glimmerbox::engine::media
