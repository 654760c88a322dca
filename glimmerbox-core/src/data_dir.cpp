#include "glimmerbox/core/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/utf8.h"

namespace glimmerbox::core {
namespace {

constexpr const char* kNoHome =
    "no home folder to keep the data folder in: set HOME (or GLIMMERBOX_DATA_DIR to the folder to use)";

}  // namespace

// A folder another local user could have made first (or can reach into) must not hold the
// record.
std::optional<std::filesystem::path> private_runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  struct stat st {};
  if (::stat(value, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_cache_dir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return std::filesystem::path(cache);
  }
  if (auto home = home_dir()) return *home / ".cache";
  return std::nullopt;
}

base::Result<std::filesystem::path> data_dir_from(const DataDirSources& sources) {
  if (sources.variable && !sources.variable->empty() && base::is_valid_utf8(*sources.variable)) {
    return std::filesystem::path(*sources.variable);
  }
  if (sources.home) return *sources.home / ".brindlewood";
  if (sources.private_runtime_dir) return *sources.private_runtime_dir / ".brindlewood";
  return base::fail(base::ErrorCode::kNotFound, kNoHome);
}

base::Result<std::filesystem::path> find_data_dir() {
  DataDirSources sources;
  if (const char* value = std::getenv("GLIMMERBOX_DATA_DIR"); value != nullptr) sources.variable = value;
  sources.home = home_dir();
  sources.private_runtime_dir = private_runtime_dir();
  return data_dir_from(sources);
}

std::filesystem::path default_data_dir() {
  if (auto found = find_data_dir()) return std::move(*found);
  // The application refuses to start before it gets here. Any other caller gets a folder only
  // root can create, never one in the shared temporary folder.
  return std::filesystem::path("/run/user") / std::to_string(::geteuid()) / ".brindlewood";
}

}  // namespace glimmerbox::core
