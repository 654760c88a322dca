// Resident memory of this process's mappings of one file, for tests of what connections keep.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace glimmerbox::db::test_support {

// Resident kilobytes of this process's mappings of `file` (an absolute, canonical path).
inline std::int64_t resident_kib_of(const std::string& file) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  std::int64_t total = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      inside = line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0;
    } else if (inside && line.starts_with("Rss:")) {
      std::int64_t kib = 0;
      std::istringstream(line.substr(4)) >> kib;
      total += kib;
      inside = false;
    }
  }
  return total;
}

}  // namespace glimmerbox::db::test_support
