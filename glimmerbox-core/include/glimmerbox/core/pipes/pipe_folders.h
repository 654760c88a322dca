#pragma once
// The pipes folder as the registry sees it: one sub-folder per pipe, named after the pipe,
// holding its pipe.md. These are the file-system halves of loading, reloading and installing
// pipes; the registry keeps the results in its tables and adds the locking.
//
// Every function works synchronously on the caller's thread (run it on the blocking pool)
// and takes no lock.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/core/pipes/pipe_config.h"

namespace glimmerbox::core::pipes {

// One loaded pipe.
struct LoadedPipe {
  PipeConfig config;        // `name` is the folder's name, whatever the file says
  std::string prompt_body;  // the body after the front matter, trimmed
  std::string raw_content;  // the whole file as read (empty when it is not UTF-8)
  // Set when the pipe.md cannot be read ("pipe.md cannot be read: <why>"): the pipe is listed
  // so that the user sees why and can mend or delete it, but never runs; `config` then holds
  // only its name, switched off.
  std::optional<std::string> load_error;
};

// What one pass over the pipes folder found.
struct PipeFolderScan {
  bool listed = false;                      // false when the folder could not be listed whole
  std::string error;                        // why, when not listed: "could not read pipes dir {}: {}"
  std::map<std::string, LoadedPipe> pipes;  // every folder holding a pipe.md, the broken with their load_error
  std::set<std::string> seen;               // every folder holding a pipe.md, valid or not
};

// How loudly a scan reports a pipe.md it cannot read or parse: a load warns, a reload (run
// on every list request) only leaves a debug line.
enum class ScanFailureLevel { kWarn, kDebug };

// Reads every <pipes_dir>/<name>/pipe.md. A folder that cannot be opened, or whose listing
// breaks off (EACCES, EMFILE), is not `listed`: what was found is no picture of the folder.
// Logs "could not read pipes dir {}: {}" (warn),
// and per bad pipe "failed to read {}: {}" or "failed to parse {}: {}" at `level`; a bad pipe
// is still in `pipes`, with its load_error. Plain files and folders without a pipe.md are
// passed over silently.
[[nodiscard]] PipeFolderScan scan_pipe_folders(const std::filesystem::path& pipes_dir, ScanFailureLevel level);

// The reload's last step: drops every loaded pipe whose folder was not seen in the scan and
// that is not running (a running pipe stays until a reload after its run), logging
// "pipe directory removed, unloading: {}" for each.
void unload_removed_pipes(std::map<std::string, LoadedPipe>& pipes, const std::set<std::string>& seen,
                          const std::function<bool(const std::string&)>& is_running);

// The pipe name an install from a URL gives: the text after the last '/' without a final
// ".md"; "unnamed-pipe" when nothing follows the '/'. The caller still checks it with
// is_valid_pipe_name.
[[nodiscard]] std::string pipe_name_from_url(std::string_view url);

// The pipe name an install from a local .md file gives: its stem, or its folder's name when
// the file is itself named pipe.md.
[[nodiscard]] std::string pipe_name_from_file(const std::filesystem::path& file);

// Writes each built-in pipe whose <pipes_dir>/<name>/pipe.md does not exist ("installed
// built-in pipe: {}" for each); a pipe the user edited or kept is left alone. The first
// failure ends the step (kIo) and leaves the rest for the next start.
[[nodiscard]] base::Result<void> install_builtin_pipes(const std::filesystem::path& pipes_dir);

// Removes the staging folders (kInstallStagingPrefix) that installs cut off by the end of an
// earlier process left in the pipes folder ("removed an unfinished install's staging folder
// {}" for each); a link of such a name is removed as a link. The number removed.
std::size_t remove_install_staging(const std::filesystem::path& pipes_dir);

// The built-in pipes, in install order: folder name and the whole pipe.md text.
struct BuiltinPipe {
  std::string_view name;
  std::string_view text;
};
[[nodiscard]] const std::vector<BuiltinPipe>& builtin_pipes();

}  // namespace glimmerbox::core::pipes
