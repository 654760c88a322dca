#include "glimmerbox/app/data_dir.h"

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

}  // namespace glimmerbox::app
