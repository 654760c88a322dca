#include "glimmerbox/engine/media/media_tool.h"

#include <utility>

#include "glimmerbox/base/runtime.h"

namespace glimmerbox::engine::media {

base::Task<base::Result<base::ProcessOutput>> run_media_tool(std::string program, std::vector<std::string> args,
                                                              std::chrono::milliseconds timeout, bool idle_priority) {
  base::ProcessOptions options;
  options.idle_priority = idle_priority;
  options.program = std::move(program);
  options.args = std::move(args);
  // The options stay in this frame and the job refers to them: g++ 12 destroys a lambda's
  // moved-in captures twice when the lambda is built inside a co_await expression.
  auto task = base::spawn_blocking([&options, timeout] { return base::run_process(options, timeout); });
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::engine::media
