#pragma once
// The agent's own JSON files (package.json, models.json, auth.json): read leniently, written
// whole with two-space indentation and the keys of every object in ascending order.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/error.h"

namespace glimmerbox::core::agents {

// The file's text; nothing when it cannot be read (missing included).
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// The parsed value; nothing when the text is not JSON.
std::optional<nlohmann::json> parse_json_lenient(const std::string& text);

// Two-space indentation, sorted keys, invalid UTF-8 replaced.
std::string dump_sorted(const nlohmann::json& value);

// replace_file (inside `within` when given, see base::FileWrite), unless the file already
// holds exactly `content` with `mode`.
base::Result<void> replace_if_changed(const std::filesystem::path& path, std::string_view content, mode_t mode,
                                      const std::filesystem::path& within = {});

// replace_if_changed with the sorted text.
base::Result<void> write_json_file(const std::filesystem::path& path, const nlohmann::json& value, mode_t mode);

}  // namespace glimmerbox::core::agents
