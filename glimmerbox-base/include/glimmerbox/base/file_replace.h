#pragma once
// Rewriting a whole file so that a reader sees the old content or the new one, never a half
// written file: the content goes to "<name>.tmp" beside it, is flushed, and is renamed over
// the target. Thread-safe for distinct targets; writers of one target serialise themselves.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::base {

// kIo naming the file and the cause; the temporary file is removed on failure. The file gets
// `mode` (0600 for files that hold secrets) whatever the umask says.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, std::string_view content,
                                        mode_t mode = 0644);

// Creates `dir` and its missing parents; the folder itself gets `mode` (also when it existed).
[[nodiscard]] Result<void> create_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace glimmerbox::base
