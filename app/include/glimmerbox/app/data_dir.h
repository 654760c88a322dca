#pragma once
// Where the application keeps its data.

#include <filesystem>
#include <optional>

#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

// The data folder of every component (GLIMMERBOX_DATA_DIR, else ~/.brindlewood); creates
// nothing.
[[nodiscard]] std::filesystem::path default_data_dir();

// The base folder: `custom` when given, else default_data_dir(). Creates its `data` sub-folder
// (and any missing parents, mode 0700) before returning; a failure to create it is the error.
[[nodiscard]] base::Result<std::filesystem::path> get_base_dir(const std::optional<std::filesystem::path>& custom = std::nullopt);

// Creates `dir` and its missing parents, each new folder with mode 0700 whatever the umask;
// folders that exist are left as they are.
[[nodiscard]] base::Result<void> create_private_dirs(const std::filesystem::path& dir);

}  // namespace glimmerbox::app
