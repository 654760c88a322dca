#include "glimmerbox/base/process_env.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace glimmerbox::base {
namespace {

std::mutex& changes_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::pair<std::string, std::optional<std::string>>>& changes() {
  static std::vector<std::pair<std::string, std::optional<std::string>>> values;
  return values;
}

}  // namespace

void set_process_env(std::string_view name, std::optional<std::string> value) {
  std::lock_guard lock(changes_mutex());
  auto& values = changes();
  const auto it = std::find_if(values.begin(), values.end(), [name](const auto& entry) { return entry.first == name; });
  if (it != values.end()) {
    it->second = std::move(value);
  } else {
    values.emplace_back(std::string(name), std::move(value));
  }
}

std::optional<std::string> process_env(std::string_view name) {
  {
    std::lock_guard lock(changes_mutex());
    const auto& values = changes();
    const auto it =
        std::find_if(values.begin(), values.end(), [name](const auto& entry) { return entry.first == name; });
    if (it != values.end()) return it->second;
  }
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::vector<std::pair<std::string, std::optional<std::string>>> process_env_changes() {
  std::lock_guard lock(changes_mutex());
  return changes();
}

}  // namespace glimmerbox::base
