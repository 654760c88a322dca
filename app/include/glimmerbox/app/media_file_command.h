#pragma once
// `get_media_file`: the pages play recorded media (video chunks, audio chunk files) by asking
// the shell for a file's bytes. A file the recorder is still writing may be missing, empty or
// unreadable for a moment, so a read is tried four times within 700 ms. Only files inside the
// data folder are served, whatever the page asks.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::app {

class CommandDispatcher;

struct MediaFile {
  std::string data;       // the whole file, base64 (RFC 4648, padded)
  std::string mime_type;  // from the path alone: media_mime_type()
};

// "video/webm", "video/mp4", "video/ogg", "audio/mpeg" or "audio/wav", from the extension (in
// lower case); other extensions are audio when the path names an input or output device.
[[nodiscard]] std::string media_mime_type(std::string_view path);

// Reads `path` (which must lie inside `data_dir` once made absolute and resolved; "cloud://"
// paths have no local file and are refused) with retries
// after 100, 200 and 400 ms. Fails with the last attempt's message; a path outside the folder
// fails at once. Runs its waits as runtime timers and its reads on the blocking pool.
[[nodiscard]] base::Task<std::expected<MediaFile, std::string>> read_media_file(std::string path,
                                                                               std::filesystem::path data_dir);

// Adds `get_media_file` {filePath}; `data_dir` answers the folder files must lie in.
void add_media_file_command(CommandDispatcher& dispatcher,
                            std::function<base::Result<std::filesystem::path>()> data_dir);

}  // namespace glimmerbox::app
