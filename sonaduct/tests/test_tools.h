#pragma once
// What the engine's tests need from outside: /usr/bin/python3 with NumPy to write models and
// reference answers, node with the npm tokenizer as the tokenizer's oracle. A missing one skips
// the test with a message naming it, or fails it under CI.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "glimmerbox/test/require_tool.h"

namespace glimmerbox::sonaduct::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a shell command line; its output goes to `log` (read back on failure). Returns the exit
// status.
inline int run_command(const std::string& command, const std::filesystem::path& log) {
  const int status = std::system((command + " >" + log.string() + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
  const std::string bytes = read_text(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

inline bool numpy_available() {
  return std::system((std::string(kPython) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace glimmerbox::sonaduct::testing

#define SONADUCT_REQUIRE_NUMPY()                                                     \
  do {                                                                              \
    GLIMMERBOX_REQUIRE_TOOL(::glimmerbox::sonaduct::testing::kPython);              \
    GLIMMERBOX_REQUIRE_PRESENT(::glimmerbox::sonaduct::testing::numpy_available(), "python3-numpy (import numpy in /usr/bin/python3)"); \
  } while (false)
