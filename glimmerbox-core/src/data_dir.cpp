#include "glimmerbox/core/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/utf8.h"

namespace glimmerbox::core {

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

std::filesystem::path default_data_dir() {
  if (const char* value = std::getenv("GLIMMERBOX_DATA_DIR"); value != nullptr) {
    const std::string_view text(value);
    if (!text.empty() && base::is_valid_utf8(text)) return std::filesystem::path(text);
  }
  return home_dir().value_or(std::filesystem::path("/tmp")) / ".brindlewood";
}

}  // namespace glimmerbox::core
