// Every file the engine and the application write goes through file_replace.h, which never
// writes through a planted link. This test reads the product's sources (every component's
// src/ and include/, the application's, not tests, tools or benchmarks) and lists each place
// that writes files on its own:
//   - content writers (creating or opening a file for writing, a stream opened for writing, a
//     file copy, a temporary file of the C library): only in file_replace.cpp;
//   - folders made (mkdir, mkdtemp, create_directories): only in file_replace.cpp, which
//     enters the data folder without following a link (create_folders, create_unique_folder),
//     or at each place named below, outside the data folder or with why it is sound;
//   - writes of the code that writes where requests and pipes ask (the engine's routes,
//     exports and media, the pipes): each names the data folder as its bound (a non-empty
//     FileWrite::within);
//   - files a child process is told to write by name (ffmpeg's "file:" outputs): each place
//     named below, a FileReplacement's child_path or a private folder outside the data folder;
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
#include <iterator>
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

// Places that match `pattern`, counted per file against `known` (file -> how many places and
// why each is sound); files not in `known` are returned as found.
std::vector<Found> unlisted(const std::vector<Found>& found, const std::map<std::string, std::pair<int, std::string>>& known) {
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

TEST(FileWriters, FoldersAreMadeThroughTheHelperOrListedWithTheirReason) {
  const std::regex maker(R"(\bcreate_directories\s*\(|\bcreate_directory\s*\(|\bmkdir(at)?\s*\(|\bmkdtemp\s*\()");
  const std::map<std::string, std::pair<int, std::string>> known = {
      {"glimmerbox-base/src/file_replace.cpp", {5, "the helper's own folders"}},
      {"glimmerbox-audio/src/speaker/model_cache.cpp", {1, "model files in the user's cache folder"}},
      {"glimmerbox-audio/src/stt/model_hub.cpp", {3, "the model hub's cache folder (HF_HOME)"}},
      {"glimmerbox-core/src/agents/agent_status.cpp", {1, "the coding agent's package folder, which bun fills"}},
      {"glimmerbox-core/src/agents/installer.cpp", {2, "the coding agent's package folder, which bun fills"}},
      {"glimmerbox-core/src/agents/chat_sessions.cpp", {1, "a chat's project folder, named by the page"}},
      {"glimmerbox-core/src/agents/process_record.cpp", {1, "the folder of the record of the agents we started"}},
      {"glimmerbox-core/src/sync/sync_client.cpp", {1, "the data folder itself, which may be a link"}},
      {"glimmerbox-db/src/jieba_dictionary.cpp", {1, "the database's own folder"}},
      {"glimmerbox-engine/src/host/embedded_server.cpp",
       {1, "the recording folder at the top of the data folder, at start: a name there already is left as it is"}},
      {"glimmerbox-engine/src/media/video_frame_file.cpp", {1, "a private folder (0700) in the system's temporary folder"}},
      {"app/src/updates/updater.cpp", {1, "a private download folder beside the installed program"}},
      {"app/src/commands/opener_file_commands.cpp", {2, "paths a page names inside the scopes scoped_path checks"}},
  };
  const std::vector<Found> unknown = unlisted(scan(maker, {"create_director", "mkdir", "mkdtemp"}), known);
  EXPECT_TRUE(unknown.empty()) << "these make folders without base::create_folders or create_unique_folder:\n"
                               << listed(unknown);
}

// A call of a FileWrite helper, from its name to the end of its statement, without a non-empty
// `.within`.
TEST(FileWriters, WritesWhereRequestsAndPipesAskNameTheDataFolder) {
  const fs::path root = GLIMMERBOX_SOURCE_ROOT;
  const std::regex call(R"(\b(create_new_file|replace_file|create_file|FileReplacement::begin(_named)?|create_fresh_file|)"
                        R"(open_for_append|copy_file_replacing|create_unique_file)\s*\()");
  const std::regex bound(R"(\.within\s*=\s*(?!\{\s*\}))");
  std::vector<Found> unbounded;
  for (const char* part : {"glimmerbox-engine/src/routes", "glimmerbox-engine/src/export", "glimmerbox-engine/src/media",
                           "glimmerbox-core/src/pipes"}) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / part)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
        const auto at = static_cast<std::size_t>(it->position());
        const std::size_t line_start = text.rfind('\n', at) + 1;
        if (text.compare(text.find_first_not_of(" \t", line_start), 2, "//") == 0) continue;
        const std::string statement = text.substr(at, text.find(';', at) - at);
        if (std::regex_search(statement, bound)) continue;
        unbounded.push_back({fs::relative(entry.path(), root).string(),
                             static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1,
                             statement.substr(0, 100)});
      }
    }
  }
  // The frame cache keeps its files in a cache folder of its own (a setting), not the data folder.
  std::erase_if(unbounded, [](const Found& f) { return f.file.starts_with("glimmerbox-engine/src/media/frame_cache"); });
  EXPECT_TRUE(unbounded.empty()) << "these write without the data folder as their bound:\n" << listed(unbounded);
}

TEST(FileWriters, FilesAChildWritesByNameAreListedWithTheirReason) {
  const std::regex url(R"("file:"\s*\+)");
  const std::map<std::string, std::pair<int, std::string>> known = {
      {"glimmerbox-engine/include/glimmerbox/engine/media/local_media_path.h",
       {1, "inputs: paths checked to lie inside the data folder"}},
      {"glimmerbox-audio/src/chunk_files.cpp", {1, "an input: a chunk file being decoded"}},
      {"glimmerbox-engine/src/media/recording_sweep.cpp", {1, "an input of ffprobe"}},
      {"glimmerbox-engine/src/export/frames_to_video.cpp", {1, "the output, a FileReplacement's child_path"}},
      {"glimmerbox-engine/src/media/video_merge.cpp", {2, "the list (an input) and the output, a child_path"}},
      {"glimmerbox-engine/src/media/video_frame_file.cpp", {2, "pictures in a private folder outside the data folder"}},
      {"glimmerbox-engine/src/media/snapshot_compaction.cpp",
       {1, "a chunk beside its snapshots, in their folder as resolved and checked inside the data folder"}},
  };
  const std::vector<Found> unknown = unlisted(scan(url, {"file:"}), known);
  EXPECT_TRUE(unknown.empty()) << "these hand a child a file by name; give a FileReplacement's child_path:\n"
                               << listed(unknown);
  // The writers whose output is a child_path hand over nothing else.
  for (const char* writer : {"glimmerbox-engine/src/export/frames_to_video.cpp", "glimmerbox-engine/src/media/video_merge.cpp"}) {
    std::ifstream in(fs::path(GLIMMERBOX_SOURCE_ROOT) / writer);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("child_path()"), std::string::npos) << writer;
  }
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
      {"glimmerbox-engine/src/media/video_frame_file.cpp",
       {1, "the private cut-frames folder in TMPDIR named once locked, never over another"}},
      {"glimmerbox-vault/src/file_format.cpp", {1, "the vault's staged conversion moved over its source"}},
      {"app/src/updates/updater.cpp", {1, "a verified package moved to the install path"}},
      {"app/src/store/kv_store.cpp", {1, "an unreadable store renamed aside before a save"}},
  };
  const std::vector<Found> unknown = unlisted(scan(mover, {"rename", "link"}), known);
  EXPECT_TRUE(unknown.empty()) << "moves or links in files not listed here:\n" << listed(unknown);
}

}  // namespace
