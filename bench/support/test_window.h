#pragma once
// Where the accessibility component's GTK test window program is, for the benchmarks that show
// it: GLIMMERBOX_A11Y_TEST_WINDOW, else beside the build's other programs.

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace glimmerbox::bench {

inline std::filesystem::path test_window_program() {
  if (const char* env = std::getenv("GLIMMERBOX_A11Y_TEST_WINDOW")) return env;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "glimmerbox-a11y" / "a11y_gtk_test_window";
}

}  // namespace glimmerbox::bench
