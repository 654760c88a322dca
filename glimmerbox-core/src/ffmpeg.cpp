#include "glimmerbox/core/ffmpeg.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "glimmerbox/base/log.h"

namespace glimmerbox::core {

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_core::ffmpeg";
constexpr std::string_view kExecutableName = "ffmpeg";

// A path as messages quote it: in double quotes, with backslashes and quotes escaped and
// control characters written as escapes, so an odd file name cannot forge a log line.
std::string quoted(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buffer[8];
          std::snprintf(buffer, sizeof(buffer), "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// A regular file (after symlinks) that this process may execute; folders and files without
// the execute permission do not count.
bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_in_path(std::string_view path_env) {
  std::size_t start = 0;
  while (start <= path_env.size()) {
    std::size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    const std::filesystem::path folder(path_env.substr(start, end - start));
    if (folder.is_absolute()) {
      std::filesystem::path candidate = folder / kExecutableName;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

FfmpegSearchPlaces process_ffmpeg_search_places() {
  FfmpegSearchPlaces places;
  // Read once, by the one discovering thread; nothing in the program sets PATH afterwards.
  if (const char* path = std::getenv("PATH")) places.path_env = path;
  return places;
}

std::optional<std::filesystem::path> discover_ffmpeg(const FfmpegSearchPlaces& places) {
  const auto log = base::logger(kLogTarget);
  log->debug("Starting search for ffmpeg executable");

  if (places.path_env) {
    if (std::optional<std::filesystem::path> found = find_in_path(*places.path_env)) {
      log->debug("Found ffmpeg in PATH: {}", quoted(*found));
      return found;
    }
  }
  log->debug("ffmpeg not found in PATH");

  if (!places.installed.empty()) {
    log->debug("Installed location: {}", quoted(places.installed));
    if (is_executable_file(places.installed)) {
      log->debug("Found ffmpeg in installed location: {}", quoted(places.installed));
      return places.installed;
    }
    log->debug("ffmpeg not found in installed location");
  }

  log->error("ffmpeg not found; install the ffmpeg package");
  return std::nullopt;
}

std::optional<std::filesystem::path> find_ffmpeg_path() {
  // A function-local static: built once by the first caller, the others wait for it.
  static const std::optional<std::filesystem::path> location = discover_ffmpeg(process_ffmpeg_search_places());
  return location;
}

base::ProcessOptions media_tool_options(std::string program, std::vector<std::string> args) {
  base::ProcessOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env_changes.emplace_back("OPENBLAS_NUM_THREADS", "1");
  return options;
}

}  // namespace glimmerbox::core
