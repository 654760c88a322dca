#pragma once
// The pipe definition file, `pipe.md`: YAML front matter between two "---" lines, then the
// prompt body. PipeConfig is the front matter as a record.
//
// Reading is stricter than a plain YAML load, because a file that means one thing to us and
// another to the user (or to a second device that syncs it) is worse than a refusal:
//   - a field given twice, in either of its spellings (allow_apps / allow-apps), is an error
//     "duplicate field `allow_apps`", never "the last one wins";
//   - plain scalars resolve by the YAML 1.2 core schema only: `yes`, `on` and `"true"` are
//     text, not booleans, and a boolean field accepts nothing but the plain words
//     true/True/TRUE/false/False/FALSE.
// Writing quotes every text that would read back as something else (a boolean, a number, a
// null word, or anything the YAML reader would not give back unchanged), and no written line
// begins with "---", so a written file always reads back to the same record.
//
// Both directions keep the same bounds, checked on the YAML events before any node is built or
// walked: at most kMaxFrontMatterValues values (keys and values, collections included, every
// alias counted as the node it names) and kMaxFrontMatterDepth levels of nesting, aliases
// expanded; an alias inside the node it names (`a: &a [*a]`) is refused outright. Aliases let
// a few bytes name a subtree many times or nest it without end, and pipe texts arrive from
// URLs, the pipe store and other devices.
//
// All functions here are pure except write_file_atomically and copy_dir_recursive, and all are
// thread-safe.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/error.h"

namespace glimmerbox::core::pipes {

inline constexpr std::size_t kMaxFrontMatterValues = 100000;
inline constexpr std::size_t kMaxFrontMatterDepth = 128;  // the top-level mapping is level 1

inline constexpr std::string_view kDefaultSchedule = "manual";
inline constexpr std::string_view kDefaultAgent = "pi";
inline constexpr std::string_view kDefaultModel = "MiniMax-M2.1";

// One pipe's settings. Members are in the order their keys are written.
struct PipeConfig {
  std::string name;  // the folder name once loaded; never written to the file
  std::string schedule = std::string(kDefaultSchedule);
  bool enabled = true;
  std::string agent = std::string(kDefaultAgent);
  std::string model = std::string(kDefaultModel);
  std::optional<std::string> provider;
  std::vector<std::string> preset;  // AI preset names in order; never holds an empty text
  std::vector<std::string> allow_apps;
  std::vector<std::string> deny_apps;
  std::vector<std::string> allow_windows;
  std::vector<std::string> deny_windows;
  std::vector<std::string> allow_content_types;
  std::vector<std::string> deny_content_types;
  std::optional<std::string> time_range;  // "HH:MM-HH:MM", interpreted by the permissions
  std::optional<std::string> days;        // comma-separated days, interpreted likewise
  bool allow_raw_sql = true;
  bool allow_frames = true;
  std::vector<std::string> connections;
  // Every other front-matter key with its value as JSON. Never holds a key of the members
  // above in either spelling: render_pipe_md refuses such a record, since its file would
  // carry the key twice.
  std::map<std::string, nlohmann::ordered_json> config;

  friend bool operator==(const PipeConfig&, const PipeConfig&) = default;
};

// Whether `key` names a member of PipeConfig in either spelling ("allow_apps", "allow-apps").
[[nodiscard]] bool is_pipe_config_field(std::string_view key);

// The front matter as a record and the body (trimmed of white space at both ends).
struct PipeDefinition {
  PipeConfig config;
  std::string body;
};

// Reads a whole `pipe.md`. Errors (kInvalidInput):
//   "pipe.md is not valid UTF-8"
//   "pipe.md must start with --- (YAML front-matter)"
//   "could not find closing --- in front-matter"
//   "EOF while parsing a value" (no YAML document), "deserializing from YAML containing more
//   than one document is not supported",
//   "duplicate field `x` at line L column C",
//   "<key>: invalid type: <found>, expected <what> at line L column C", the bounds
//   "front matter holds more than 100000 values once its aliases are expanded", "front matter
//   nests deeper than 128 levels once its aliases are expanded", "front matter holds an alias
//   inside the very node it names, which would repeat for ever" (each at line L column C), and
//   the YAML parser's own syntax errors "<what> at line L column C".
[[nodiscard]] base::Result<PipeDefinition> parse_frontmatter(std::string_view text);

// The text of a `pipe.md` for `config` (its name left out) and `body` (written unchanged):
// "---\n" YAML "---\n\n" body "\n". Fails (kInvalidInput) when the text could not be read
// back: `config.config` holds a key of a member, or its values break the reader's bounds
// ("the pipe's settings hold more than 100000 values, more than a pipe.md may hold", "... nest
// deeper than 128 levels, deeper than a pipe.md may").
[[nodiscard]] base::Result<std::string> render_pipe_md(const PipeConfig& config, std::string_view body);

// The JSON form of a config inside a pipe's status: the file's keys and omission rules, the
// `config` entries as keys of their own, `name` included when not empty.
[[nodiscard]] nlohmann::ordered_json pipe_config_to_json(const PipeConfig& config);

// Replaces `path` with `text` through an exclusive temporary sibling and a rename, so that a
// reader (the loader, a sync, the agent) never sees half a file and no link or hard link left
// at either name is written through (base::replace_file). With `within` (the data folder) the
// folders from it down to the file's must be real folders, not links. Every file the pipes
// code rewrites (pipe.md, the sync tombstones) goes through it. kIo names the path and the
// cause; kPermissionDenied a folder that is a link.
[[nodiscard]] base::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                       const std::filesystem::path& within = {});

// Copies the folder `from` into `to` (created with its parents), recursing into sub-folders
// and replacing files of the same name; other files already in `to` stay. No link is copied as
// a link: one to a regular file inside `from` is copied as that file's content, any other (out
// of the source, to a folder, dangling) fails the copy with kInvalidInput naming it, so a link
// can neither pull outside files in nor leave a way out of the pipes folder, nor loop. Special
// files are skipped. The first failure ends the copy (kIo; what was copied stays). Files are
// written as write_file_atomically writes them, with the same `within`.
[[nodiscard]] base::Result<void> copy_dir_recursive(const std::filesystem::path& from,
                                                    const std::filesystem::path& to,
                                                    const std::filesystem::path& within = {});

// Whether `path` is `folder` or lies below it, once both are made absolute and their links
// resolved as far as they exist.
[[nodiscard]] bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// What the folders an install copies into before moving the copy into place begin with.
inline constexpr std::string_view kInstallStagingPrefix = ".install-";

// Whether `name` can be a pipe's folder name: one plain path component, not empty, not "."
// or "..", not beginning with kInstallStagingPrefix, without '/', '\\', ':' or a control
// character (U+0000-U+001F, U+007F, U+0080-U+009F).
// Every name from a request, a URL or a synced manifest is checked with this before it
// touches the pipes folder.
[[nodiscard]] bool is_valid_pipe_name(std::string_view name);

}  // namespace glimmerbox::core::pipes
