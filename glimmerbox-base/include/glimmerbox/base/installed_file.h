#pragma once
// Files the build takes from the dependency cache (the sqlite-vec module, the voice-activity
// model): a build's programs use them where the cache holds them, an installed package keeps
// its own copies in the folder of the executable (/usr/lib/glimmerbox), and uses those.

#include <filesystem>
#include <string_view>

namespace glimmerbox::base {

// `name` in the folder of this process's executable when a file of that name is there, else
// `built` (the path the build was configured with).
[[nodiscard]] std::filesystem::path installed_file(std::string_view name, const std::filesystem::path& built);

}  // namespace glimmerbox::base
