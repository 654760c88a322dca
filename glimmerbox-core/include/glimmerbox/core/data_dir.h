#pragma once
// Where the per-user state lives (settings, the coding agent's installation, pipes, sync
// identity). Nothing here creates a folder or touches a file; callers that write create what
// they need. Thread-safe: every call reads the environment afresh.

#include <filesystem>
#include <optional>

namespace glimmerbox::core {

// GLIMMERBOX_DATA_DIR when it is set, non-empty and valid UTF-8, taken as written (not made
// absolute, not trimmed); otherwise the home folder joined with ".brindlewood", or
// "/tmp/.brindlewood" when there is no home folder. Never empty, never fails.
std::filesystem::path default_data_dir();

// The user's home folder: HOME when it is set to an absolute path, else the password
// database's entry for our user id; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The user's cache folder: XDG_CACHE_HOME when it is an absolute path, else ".cache" in the
// home folder; nothing when neither gives one.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace glimmerbox::core
