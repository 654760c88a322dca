#include "data_path.h"

#include <algorithm>
#include <system_error>

#include "glimmerbox/base/database_files.h"

namespace glimmerbox::audio {

namespace fs = std::filesystem;

bool path_inside_data_dir(const fs::path& path, const fs::path& data_dir) {
  if (path.empty() || path.native().starts_with("cloud://")) return false;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) return false;
  const fs::path file = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  const auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return end == root.end() && file != root && !base::is_database_file_name(file);
}

}  // namespace glimmerbox::audio
