#include "glimmerbox/base/installed_file.h"

#include <system_error>

namespace glimmerbox::base {

std::filesystem::path installed_file(std::string_view name, const std::filesystem::path& built) {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && executable.has_parent_path()) {
    std::filesystem::path beside = executable.parent_path() / name;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  return built;
}

}  // namespace glimmerbox::base
