#include "glimmerbox/engine/media/media_tool.h"

#include <signal.h>

#include <functional>
#include <utility>

#include "glimmerbox/base/interruptible_blocking.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::engine::media {

namespace {

// Calls the starter's `ended` when the run's frame ends, whichever way it ends.
struct EndedNotice {
  const std::function<void()>& ended;
  ~EndedNotice() {
    if (ended) ended();
  }
};

}  // namespace

base::ProcessOptions media_tool_options(std::string program, std::vector<std::string> args) {
  base::ProcessOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env_changes.emplace_back("OPENBLAS_NUM_THREADS", "1");
  return options;
}

base::Task<base::Result<base::ProcessOutput>> run_media_tool(std::string program, std::vector<std::string> args,
                                                              std::chrono::milliseconds timeout, bool idle_priority,
                                                              ToolStarter starter) {
  base::ProcessOptions options = media_tool_options(std::move(program), std::move(args));
  options.idle_priority = idle_priority;
  // Declared before the child, so that it is told only once the child was reaped.
  const EndedNotice notice{starter.ended};
  // The options stay in this frame and the jobs refer to them: g++ 12 destroys a lambda's
  // moved-in captures twice when the lambda is built inside a co_await expression.
  auto spawning = base::spawn_blocking(
      [&options, &starter] { return starter.start ? starter.start(options) : base::spawn_process(options); });
  auto child = co_await std::move(spawning);
  if (!child) co_return std::unexpected(child.error());
  // A cancelled caller (a request given up, the engine's stop) kills the tool at once: a frame
  // cut from a slow chunk would otherwise hold a blocking thread, and with it the stop, for up to
  // the tool's whole time limit.
  std::function<void()> kill = [signaller = child->signaller()] { (void)signaller.send(SIGKILL); };
  auto waiting = base::spawn_blocking_interruptible(
      [&child, &options, timeout] { return base::finish_process(*child, options, timeout); }, std::move(kill));
  co_return co_await std::move(waiting);
}

}  // namespace glimmerbox::engine::media
