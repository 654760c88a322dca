#include "glimmerbox/engine/media/media_validation.h"

#include <system_error>

#include <fmt/format.h>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/engine/media/media_tool.h"

namespace glimmerbox::engine::media {

using base::ErrorCode;
using base::fail;

base::Task<base::Result<void>> validate_media_file(LocalMediaPath file) {
  auto exists = co_await base::spawn_blocking([&file]() -> base::Result<bool> {
    std::error_code ec;
    const bool found = std::filesystem::exists(file.path(), ec);
    if (ec) return fail(ErrorCode::kIo, ec.message());
    return found;
  });
  if (!exists) co_return fail(exists.error());
  if (!*exists) co_return fail(ErrorCode::kNotFound, fmt::format("media file does not exist: {}", file.text()));
  auto ffmpeg = co_await base::spawn_blocking([] { return core::find_ffmpeg_path(); });
  if (!ffmpeg) co_return fail(ErrorCode::kNotFound, "failed to find ffmpeg path");
  // A named vector: g++ 12 cannot build a braced list of literals inside a coroutine's call.
  std::vector<std::string> args{"-v", "error", "-protocol_whitelist", "file", "-i", file.ffmpeg_url(),
                                "-f", "null", "-"};
  auto output = co_await run_media_tool(ffmpeg->string(), std::move(args));
  if (!output) co_return fail(output.error());
  if (!output->status.success()) {
    co_return fail(ErrorCode::kInvalidInput, fmt::format("invalid media file: {}", file.text()));
  }
  co_return base::Result<void>{};
}

}  // namespace glimmerbox::engine::media
