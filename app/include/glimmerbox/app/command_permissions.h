#pragma once
// The gate in front of the shell's plugin commands ("plugin:<plugin>|<command>"): which of them
// a page may call, and the scopes that narrow what an admitted one may touch. The application's
// own named commands are not in this table.
//
// Only the application's own pages (app://) have a bridge at all (shell.h), so every caller here
// is local; pages on other origins (pipe pages, outside sites) reach no command. A command
// missing from the table is refused with "Command <key> not allowed by ACL"; in particular the
// window plugin admits queries, close, destroy, dragging and maximise, never show, hide, move,
// resize, minimise or focus.
//
// Scopes, narrowed from the wide defaults of the product:
// - running programs: none. The shell plugin is not in the table: this build has no program a
//   page needs to run (the pipe tool of the product's own table is not part of it), and an
//   admitted "plugin:shell|execute" with nothing behind it only hid that;
// - files: inside the data folder, plus the outside files named by the caller (the two AI
//   tools' configuration files the connections section edits);
// - opening addresses: http, https, mailto, tel and LM Studio's add-MCP link.
//
// The table is constant; every function here is thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// Whether the table admits `key` ("plugin:store|get").
[[nodiscard]] bool plugin_command_allowed(std::string_view key);
// "Command <key> not allowed by ACL"
[[nodiscard]] std::string acl_refusal(std::string_view key);

// Whether a file-system plugin call may touch `path`: after making it absolute and normal (no
// "..", no symbolic link escaping), it lies in `data_dir` or is one of `named_files`.
[[nodiscard]] bool fs_path_allowed(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                                   const std::vector<std::filesystem::path>& named_files);

// Whether "plugin:opener|open_url" may hand `url` to the system: http, https, mailto, tel and
// "lmstudio://add_mcp?..." (prefixes, compared as written; check_openable_url adds the rest).
[[nodiscard]] bool opener_url_allowed(std::string_view url);

}  // namespace glimmerbox::app
