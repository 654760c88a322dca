#pragma once
// Ending an ffmpeg encoder that was fed through its stdin: close the input, wait for the exit
// while its outputs are drained, and log how it ended. Log target "glimmerbox_engine::video".

#include <optional>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::media {

// Takes the running encoder, closes its stdin and waits on the blocking pool until it has
// exited or `deadline` passes (then it is terminated). Logs DEBUG "FFmpeg process exited with
// status: <status>", then, when stderr holds text, ERROR "FFmpeg failed (exit <code>): <stderr>"
// for a failure or DEBUG "FFmpeg stderr (info): <stderr>" for a success. A failed wait logs
// ERROR "Failed to wait for FFmpeg process: <error>" and gives nothing. Callers that act on the
// encoder's output check the returned status: only a success means the output is complete.
// With `kill_on_cancel`, a cancellation of the awaiting task kills the encoder's process group
// at once instead of waiting for it to finish (its output is then incomplete, and the status a
// failure).
[[nodiscard]] base::Task<std::optional<base::ExitStatus>> wait_ffmpeg_exit(base::Child child,
                                                                           base::Deadline deadline,
                                                                           bool kill_on_cancel = false);

}  // namespace glimmerbox::engine::media
