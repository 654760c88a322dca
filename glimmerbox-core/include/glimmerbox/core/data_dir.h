#pragma once
// Where the per-user state lives (settings, the coding agent's installation, pipes, sync
// identity). Nothing here creates a folder or touches a file; callers that write create what
// they need. Thread-safe: every call reads the environment afresh.

#include <filesystem>
#include <optional>
#include <string>

#include "glimmerbox/base/error.h"

namespace glimmerbox::core {

// What the data folder is found from.
struct DataDirSources {
  std::optional<std::string> variable;                     // GLIMMERBOX_DATA_DIR
  std::optional<std::filesystem::path> home;               // home_dir()
  // XDG_RUNTIME_DIR, only when it is a folder of our user that no one else may enter
  std::optional<std::filesystem::path> private_runtime_dir;
};

// The variable when it is non-empty and valid UTF-8, taken as written (not made absolute, not
// trimmed); otherwise the home folder joined with ".brindlewood"; without a home, the private
// runtime folder joined with ".brindlewood". Never a folder of the shared temporary folder,
// which another local user could create first: without any of the three it fails (kNotFound)
// with "no home folder to keep the data folder in: set HOME (or GLIMMERBOX_DATA_DIR ...)".
[[nodiscard]] base::Result<std::filesystem::path> data_dir_from(const DataDirSources& sources);
// XDG_RUNTIME_DIR when it is an absolute folder owned by our user with no access for others.
[[nodiscard]] std::optional<std::filesystem::path> private_runtime_dir();
// data_dir_from this process's environment. The application checks it before it starts and
// refuses to start with its message.
[[nodiscard]] base::Result<std::filesystem::path> find_data_dir();

// find_data_dir()'s folder; when there is none, "/run/user/<uid>/.brindlewood", which only
// the system can create. Never empty.
std::filesystem::path default_data_dir();

// The user's home folder: HOME when it is set to an absolute path, else the password
// database's entry for our user id; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The user's cache folder: XDG_CACHE_HOME when it is an absolute path, else ".cache" in the
// home folder; nothing when neither gives one.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace glimmerbox::core
