#pragma once
// Reading the product's own sources for the tests that hold a rule over every place that does
// one thing (every file written, every file opened): the lines of every component's src/ and
// include/ (the application's too; not tests, tools or benchmarks) that match a pattern, and
// the places found checked against a list of the known ones with their reasons.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace glimmerbox::test::source_scan {

struct Found {
  std::string file;  // relative to the source root
  int line;
  std::string text;
};

// The lines of the sources below `root` that match `pattern`, comment lines passed over;
// `hints` are words one of which a matching line holds (std::regex is slow: most lines are
// passed over without it).
inline std::vector<Found> scan(const std::filesystem::path& root, const std::regex& pattern,
                               const std::vector<std::string_view>& hints) {
  namespace fs = std::filesystem;
  std::vector<Found> found;
  for (const fs::directory_entry& component : fs::directory_iterator(root)) {
    const std::string name = component.path().filename().string();
    if (!component.is_directory() || !(name.starts_with("glimmerbox-") || name == "app" || name == "sonaduct")) continue;
    for (const char* part : {"src", "include"}) {
      const fs::path folder = component.path() / part;
      if (!fs::is_directory(folder)) continue;
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
        std::ifstream in(entry.path());
        int number = 0;
        for (std::string line; std::getline(in, line);) {
          ++number;
          const auto first = line.find_first_not_of(" \t");
          if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;
          const bool hinted = std::any_of(hints.begin(), hints.end(),
                                          [&](std::string_view hint) { return line.find(hint) != std::string::npos; });
          if (hinted && std::regex_search(line, pattern)) {
            found.push_back({fs::relative(entry.path(), root).string(), number, line.substr(first == std::string::npos ? 0 : first)});
          }
        }
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.file, a.line) < std::tie(b.file, b.line);
  });
  return found;
}

inline std::string listed(const std::vector<Found>& found) {
  std::string out;
  for (const Found& f : found) out += "  " + f.file + ":" + std::to_string(f.line) + ": " + f.text + "\n";
  return out;
}

// Places that match, counted per file against `known` (file -> how many places and why each is
// sound): a count that differs fails; files not in `known` are returned as found.
inline std::vector<Found> unlisted(const std::vector<Found>& found,
                                   const std::map<std::string, std::pair<int, std::string>>& known) {
  std::map<std::string, int> counts;
  std::vector<Found> unknown;
  for (const Found& f : found) {
    if (!known.contains(f.file)) {
      unknown.push_back(f);
      continue;
    }
    ++counts[f.file];
  }
  for (const auto& [file, expected] : known) {
    EXPECT_EQ(counts[file], expected.first) << file << " (" << expected.second << ")";
  }
  return unknown;
}

}  // namespace glimmerbox::test::source_scan
