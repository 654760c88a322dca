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
#include "glimmerbox/core/ffmpeg.h"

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

// The options every media tool child of the engine starts from (core/ffmpeg.h).
using core::media_tool_options;

// Runs `program` with `args` to completion (stdin /dev/null), at idle priority when asked. The
// start error, or kTimeout after `timeout`; a non-zero exit is not an error here.
[[nodiscard]] base::Task<base::Result<base::ProcessOutput>> run_media_tool(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout = kMediaToolTimeout,
    bool idle_priority = false, ToolStarter starter = {});

using base::is_valid_utf8;
using base::utf8_lossy;

}  // namespace glimmerbox::engine::media
