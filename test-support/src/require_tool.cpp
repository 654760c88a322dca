#include "glimmerbox/test/require_tool.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace glimmerbox::test {

namespace {

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool running_under_ci() {
  // The same reading as cmake/ProjectOptions.cmake, which turns warnings into errors under CI.
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  const std::string_view text(value);
  return !text.empty() && text != "false";
}

std::optional<std::filesystem::path> find_tool(std::string_view program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::filesystem::path path(program);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return std::nullopt;
  const std::string_view folders = path_env;
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string_view::npos) end = folders.size();
    // An empty PATH entry means the current folder, as for the shell.
    const std::string_view folder = folders.substr(start, end - start);
    std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

ToolCheck check_tools(std::initializer_list<std::string_view> programs) {
  std::string missing;
  std::size_t count = 0;
  for (std::string_view program : programs) {
    if (find_tool(program)) continue;
    if (count++ > 0) missing += ", ";
    missing += program;
  }
  if (count == 0) return {};
  const std::string what = std::string(count == 1 ? "program " : "programs ") + missing +
                           (count == 1 ? " is" : " are") + " not on PATH";
  if (running_under_ci()) {
    return {ToolCheck::Verdict::kFail, what + "; under CI every test must run, so this is a failure"};
  }
  return {ToolCheck::Verdict::kSkip, "skipped: " + what};
}

}  // namespace glimmerbox::test
