#pragma once
// Test helpers for the vault: a data folder shaped like the engine's (db.sqlite with its WAL,
// media files in dated folders), and reading it back for comparison.

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "glimmerbox/vault/file_format.h"

namespace glimmerbox::vault::test_support {

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string pseudo_random(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Whether `path` carries the vault magic (false also when it cannot be read).
inline bool is_encrypted(const std::filesystem::path& path) {
  auto r = is_vault_encrypted_file(path);
  return r && *r;
}

// Every regular file below `root`, relative path -> content.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[std::filesystem::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// db.sqlite, db.sqlite-wal and `media_files` files under data/ of mixed sizes.
inline void make_data_folder(const std::filesystem::path& dir, int media_files = 6) {
  write_file(dir / "db.sqlite", "SQLite format 3\0" + pseudo_random(100000, 1));
  write_file(dir / "db.sqlite-wal", pseudo_random(3000, 2));
  for (int i = 0; i < media_files; ++i) {
    const std::string name = "data/2024-05-0" + std::to_string(1 + i % 3) + "/frame_" + std::to_string(i) +
                             (i % 2 ? ".mp4" : ".jpg");
    write_file(dir / name, pseudo_random(static_cast<std::size_t>(1 + i * 40000), 10 + static_cast<unsigned>(i)));
  }
}

}  // namespace glimmerbox::vault::test_support
