#pragma once
// Where the application keeps its data.

#include <filesystem>
#include <optional>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/file_replace.h"

namespace glimmerbox::app {

// The data folder of every component (GLIMMERBOX_DATA_DIR, else ~/.brindlewood); creates
// nothing.
[[nodiscard]] std::filesystem::path default_data_dir();

// The base folder: `custom` when given, else default_data_dir(). Creates its `data` sub-folder
// (and any missing parents, mode 0700) before returning; a failure to create it is the error.
[[nodiscard]] base::Result<std::filesystem::path> get_base_dir(const std::optional<std::filesystem::path>& custom = std::nullopt);

// New folders 0700, existing ones (possibly the user's own) left as they are.
using base::create_private_dirs;

}  // namespace glimmerbox::app
