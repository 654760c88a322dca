#include "glimmerbox/app/data_dir.h"

#include "glimmerbox/base/log.h"
#include "glimmerbox/core/data_dir.h"

namespace glimmerbox::app {

std::filesystem::path default_data_dir() { return core::default_data_dir(); }

base::Result<std::filesystem::path> get_base_dir(const std::optional<std::filesystem::path>& custom) {
  std::filesystem::path base = custom ? *custom : default_data_dir();
  // The folders hold the settings, secrets among them: private to the user.
  auto made = create_private_dirs(base / "data");
  if (!made) return std::unexpected(made.error());
  return base;
}

DataDirResolution resolve_data_dir(const std::string& setting) {
  const std::filesystem::path fallback = default_data_dir();
  if (setting.empty() || setting == "default") {
    (void)create_private_dirs(fallback / "data");
    return {fallback, false};
  }
  auto log = base::logger("brindlewood::config");
  const std::filesystem::path custom(setting);
  if (!custom.is_absolute()) {
    log->warn("Custom data dir '{}' is not an absolute path, falling back to default", setting);
  } else if (auto made = create_private_dirs(custom / "data"); made) {
    return {custom, false};
  } else {
    log->warn("Cannot create data dir at '{}': {}. Falling back to default", setting, made.error().message);
  }
  (void)create_private_dirs(fallback / "data");
  return {fallback, true};
}

}  // namespace glimmerbox::app
