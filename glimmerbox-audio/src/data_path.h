#pragma once
// Paths from database rows are data from outside: before a chunk file is decoded or deleted it
// must be a local path (not `cloud://`) that lies inside the data folder once made absolute and
// canonical (symbolic links followed for the part that exists), and not a file of the database
// (db.sqlite and its side files: this process holds them open, and opening or deleting them
// here would cost SQLite its locks or its log). Blocking (reads the file system).

#include <filesystem>

namespace glimmerbox::audio {

[[nodiscard]] bool path_inside_data_dir(const std::filesystem::path& path, const std::filesystem::path& data_dir);

}  // namespace glimmerbox::audio
