#pragma once
// Rewriting a whole file so that a reader sees the old content or the new one, never a half
// written file: the content goes to "<name>.tmp" beside it, is flushed, and is renamed over
// the target, and the folder is flushed so the rename itself survives a crash. Thread-safe for
// distinct targets; writers of one target serialise themselves.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::base {

// kIo naming the file and the cause; the temporary file is removed on failure. The file gets
// `mode` (0600 for files that hold secrets) whatever the umask says.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target, std::string_view content,
                                        mode_t mode = 0644);

// Creates `dir` and its missing parents, each new folder with mode 0700 exactly (the umask
// cannot widen or narrow it). Folders that exist keep their mode: they may be the user's own,
// such as ~/.local/share. A failure is kIo "failed to create {what} {dir}: {cause}".
[[nodiscard]] Result<void> create_private_dirs(const std::filesystem::path& dir, std::string_view what = "folder");

// As create_private_dirs, then `dir` itself gets `mode` also when it existed: for folders that
// are ours alone and must not stay readable by others after an older version made them so.
[[nodiscard]] Result<void> create_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace glimmerbox::base
