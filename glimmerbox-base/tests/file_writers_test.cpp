// Every file the engine and the application write goes through file_replace.h, which never
// writes through a planted link. This test reads the product's sources (every component's
// src/ and include/, the application's, not tests, tools or benchmarks) and lists each place
// that writes files on its own:
//   - content writers (creating or opening a file for writing, a stream opened for writing, a
//     file copy, a temporary file of the C library): only in file_replace.cpp;
//   - moves and links (rename, link, symlink), which write no content but put a name in
//     place: each place named below, with why it is sound.
// A new writer that bypasses the helper fails here; use file_replace.h instead, or, for a move,
// add the place with its reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Found {
  std::string file;  // relative to the source root
  int line;
  std::string text;
};

// The lines of the product's sources that match `pattern`; `hints` are words one of which a
// matching line holds (std::regex is slow: most lines are passed over without it).
std::vector<Found> scan(const std::regex& pattern, const std::vector<std::string_view>& hints) {
  const fs::path root = GLIMMERBOX_SOURCE_ROOT;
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

std::string listed(const std::vector<Found>& found) {
  std::string out;
  for (const Found& f : found) out += "  " + f.file + ":" + std::to_string(f.line) + ": " + f.text + "\n";
  return out;
}

TEST(FileWriters, ContentIsWrittenOnlyThroughTheHelper) {
  const std::regex writer(
      R"(\bO_CREAT\b|\bO_WRONLY\b|\bO_RDWR\b|\bO_TRUNC\b|\bO_APPEND\b|\bofstream\b|\bstd::fstream\b|)"
      R"(\bfopen\s*\([^,]*,\s*"[^"]*[wa+]|\bfreopen\s*\(|\bcopy_file\s*\(|\b(fs|filesystem)::copy\s*\(|)"
      R"(\bmk(o|s|os)?stemps?\s*\(|\btmpfile\s*\(|\bsendfile\s*\(|\bcopy_file_range\s*\()");
  // Writers of no file of ours.
  const std::map<std::string, std::string> not_ours = {
      {"glimmerbox-base/src/process.cpp", "a child's standard streams opened on /dev/null"},
  };
  std::vector<Found> bypassing;
  for (Found& f : scan(writer, {"O_", "fstream", "open", "copy", "stemp", "tmpfile", "sendfile"})) {
    if (f.file == "glimmerbox-base/src/file_replace.cpp" || not_ours.contains(f.file)) continue;
    bypassing.push_back(std::move(f));
  }
  EXPECT_TRUE(bypassing.empty()) << "these write files without glimmerbox/base/file_replace.h:\n" << listed(bypassing);
}

TEST(FileWriters, EveryMoveAndLinkIsListedWithItsReason) {
  const std::regex mover(
      R"(\b(fs|filesystem|std)::rename\s*\(|::rename\s*\(|\brenameat2?\s*\(|\blinkat\s*\(|::link\s*\(|::symlink\s*\(|)"
      R"(\bcreate_symlink\s*\(|\bcreate_directory_symlink\s*\(|\bcreate_hard_link\s*\()");
  // file -> how many places, and why each is sound. Renames never follow a link at either
  // name: they replace the name itself.
  const std::map<std::string, std::pair<int, std::string>> known = {
      {"glimmerbox-base/src/file_replace.cpp", {2, "the helper's own rename and link into place"}},
      {"glimmerbox-audio/src/receiver.cpp", {1, "a chunk that fails to decode renamed aside in its own folder"}},
      {"glimmerbox-audio/src/speaker/model_cache.cpp", {2, "a fetched model file, written by the helper, moved into place"}},
      {"glimmerbox-audio/src/chunk_files.cpp", {2, "a finished chunk moved to its free name, never over another"}},
      {"glimmerbox-audio/src/stt/model_hub.cpp", {3, "a download moved into the hub cache, whose snapshots link to blobs"}},
      {"glimmerbox-connect/src/remote_sync/ssh_session.cpp", {1, "the remote machine's rename, over SFTP"}},
      {"glimmerbox-connect/src/connections/saved_connections.cpp", {1, "an unreadable file renamed aside before a save"}},
      {"glimmerbox-core/src/pipes/pipe_manager.cpp", {1, "an install's staged copy moved into the pipes folder"}},
      {"glimmerbox-engine/src/media/recording_sweep.cpp", {1, "a half-written recording renamed to its final name"}},
      {"glimmerbox-engine/src/media/video_merge.cpp", {1, "links to checked inputs in a private folder for ffmpeg"}},
      {"glimmerbox-engine/src/media/snapshot_compaction.cpp", {1, "ffmpeg's finished chunk moved to its name"}},
      {"glimmerbox-vault/src/file_format.cpp", {1, "the vault's staged conversion moved over its source"}},
      {"app/src/updates/updater.cpp", {1, "a verified package moved to the install path"}},
      {"app/src/store/kv_store.cpp", {1, "an unreadable store renamed aside before a save"}},
  };
  std::map<std::string, int> counts;
  std::vector<Found> unknown;
  for (Found& f : scan(mover, {"rename", "link"})) {
    if (!known.contains(f.file)) {
      unknown.push_back(std::move(f));
      continue;
    }
    ++counts[f.file];
  }
  EXPECT_TRUE(unknown.empty()) << "moves or links in files not listed here:\n" << listed(unknown);
  for (const auto& [file, expected] : known) {
    EXPECT_EQ(counts[file], expected.first) << file << " (" << expected.second << ")";
  }
}

}  // namespace
