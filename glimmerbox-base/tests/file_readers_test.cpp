// The engine and the application hold their database open, and one open() and close() of a
// file of it by other code of the process drops SQLite's locks (base/database_files.h). So
// every file whose name comes from outside (a database row, a request, a synced record, a page,
// a setting a page writes) is opened through open_outside_sqlite or read_file_outside_sqlite,
// which refuse those files while they are held; the engine's media readers reach them through
// media::read_media_file and read_media_head, which take only a checked LocalMediaPath. This
// test reads the product's sources and lists every other place that opens a file by name:
//   - each is listed below with why the file it opens is the program's own (a /proc or /sys
//     file, a model, a configuration file the program names, a folder), counted per file, so a
//     new reader that opens a row's or a request's path on its own fails here;
//   - every LocalMediaPath made without the data-folder check (LocalMediaPath::trusted) is
//     listed with the file the program made itself.
// Opens by SQLite itself (sqlite3_open_v2) are not listed: SQLite shares one set of locks
// between the connections of a process.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "source_scan.h"

namespace {

using glimmerbox::test::source_scan::Found;
using glimmerbox::test::source_scan::listed;
using glimmerbox::test::source_scan::scan;
using glimmerbox::test::source_scan::unlisted;

TEST(FileReaders, FilesNamedFromOutsideAreOpenedThroughTheOneRoadAndEveryOtherOpenIsListed) {
  const std::regex opener(
      R"((?:^|[^\w:])::open\s*\(|(?:^|[^\w:.>])open\s*\([^)]*\bO_(?:RDONLY|RDWR|WRONLY)|\bopenat\s*\(|)"
      R"(\bifstream\b|\bstd::fstream\b|\bfopen\s*\(|\bfreopen\s*\(|\bg_file_new_for_path\s*\(|\bg_file_get_contents\s*\(|)"
      R"(\bg_mapped_file_new\s*\(|\bgdk_pixbuf_new_from_file\w*\s*\(|\bdlopen\s*\(|\bwhisper_init_from_file\w*\s*\(|)"
      R"(\bOrt::Session\s*\(|\barchive_read_open_filename\s*\(|)"
      // A copy opens its source, a whole-file loader its file.
      R"(\bcopy_file\s*\(|\b(?:fs|filesystem)::copy\s*\(|\bstbi_load\s*\(|\bYAML::LoadFile\s*\()");
  // file -> how many places, and why the files they open are the program's own.
  const std::map<std::string, std::pair<int, std::string>> known = {
      {"glimmerbox-base/src/database_files.cpp", {1, "the one road itself"}},
      {"glimmerbox-base/src/file_replace.cpp", {5, "folders entered without following links, and new files (O_EXCL)"}},
      {"glimmerbox-base/src/process.cpp", {1, "/dev/null for a child's standard streams"}},
      {"glimmerbox-db/src/extensions.cpp", {1, "the sqlite-vec module the build names"}},
      {"glimmerbox-db/src/tokenizer/extension_entry.cpp", {1, "the sqlite-vec module the build names"}},
      {"glimmerbox-db/src/jieba_dictionary.cpp", {1, "the segmentation dictionary written beside the database"}},
      {"glimmerbox-db/src/tokenizer/jieba_segmenter.cpp", {3, "the segmentation dictionary's files"}},
      {"glimmerbox-core/src/agents/agent_status.cpp", {1, "the agent's install record in its package folder"}},
      {"glimmerbox-core/src/agents/json_file.cpp", {1, "models.json and auth.json of the agent's folder"}},
      {"glimmerbox-core/src/agents/process_record.cpp", {1, "/proc/<pid>/stat"}},
      {"glimmerbox-core/src/desktop_entries.cpp", {1, "XDG .desktop entries"}},
      {"glimmerbox-core/src/sync/sync_client.cpp", {1, "the machine_id file of the data folder"}},
      {"glimmerbox-core/src/sync/upload_ledger.cpp", {1, "the upload ledger of the data folder"}},
      {"glimmerbox-connect/src/connections/saved_connections.cpp", {1, "connections.json of the data folder"}},
      {"glimmerbox-connect/src/remote_sync/host_discovery.cpp", {1, "the user's SSH configuration and known hosts"}},
      {"glimmerbox-screen/src/app_names.cpp", {1, "XDG .desktop entries"}},
      {"glimmerbox-screen/src/portal_screen_source.cpp", {1, "the screen-cast portal's restore token file"}},
      {"glimmerbox-screen/src/sysfs_power_reader.cpp", {1, "/sys power supply and thermal files"}},
      {"glimmerbox-audio/src/chunk_files.cpp", {1, "a silent chunk this process has just encoded"}},
      {"glimmerbox-audio/src/reconciliation.cpp", {1, "pending transcription records of their own folder"}},
      {"glimmerbox-audio/src/unencoded_segments.cpp", {1, "kept audio segments of their own folder"}},
      {"glimmerbox-audio/src/onnx/onnx_model.cpp", {1, "a model file of the model cache or a setting"}},
      {"glimmerbox-audio/src/speaker/model_archive.cpp", {2, "a downloaded model archive"}},
      {"glimmerbox-audio/src/speaker/model_cache.cpp", {1, "a model file, hashed against its digest"}},
      {"glimmerbox-audio/src/stt/model_hub.cpp", {3, "the model hub's cache: files, token, refs"}},
      {"glimmerbox-audio/src/stt/whisper_backend.cpp", {1, "a Whisper model of the model hub's cache or a setting"}},
      {"sonaduct/src/safetensors.cpp", {1, "the speech model's weight files"}},
      {"sonaduct/src/tokenizer.cpp", {2, "the speech model's vocabulary and merges"}},
      {"glimmerbox-engine/src/media/frame_cache.cpp", {1, "the frame cache's own folder (a setting) and index"}},
      {"glimmerbox-engine/src/media/video_frame_file.cpp", {1, "the private folder of cut frames (O_DIRECTORY)"}},
      {"glimmerbox-engine/src/monitoring/resource_monitor.cpp", {1, "the resource log it created at the start"}},
      {"glimmerbox-engine/src/monitoring/system_info.cpp", {1, "/proc and /sys files"}},
      {"glimmerbox-engine/src/sync/pipe_sync.cpp", {1, "store.bin of the data folder"}},
      {"app/src/analytics/analytics.cpp", {2, "/etc/os-release and store.bin"}},
      {"app/src/commands/chat_history_commands.cpp", {1, "a conversation of the chats folder, by a checked id"}},
      {"app/src/commands/model_login.cpp", {1, "the sign-in token file of the configuration folder"}},
      {"app/src/commands/system_commands.cpp", {1, "/etc/os-release"}},
      {"app/src/commands/vault_commands.cpp", {1, "the vault's metadata file, before the database opens"}},
      {"app/src/disk_usage/disk_usage.cpp", {1, "the disk usage cache file"}},
      {"app/src/engine/port_holders.cpp", {2, "/proc/net tables and /proc/<pid>/status"}},
      {"app/src/icons/app_icons.cpp", {2, "icons of installed applications"}},
      {"app/src/shell/desktop_services.cpp", {1, "icons the application names"}},
      {"app/src/startup/startup.cpp", {2, "/proc/self/stat and store.bin"}},
      {"app/src/suggestions/generation.cpp", {1, "/proc/stat"}},
      {"app/src/updates/minisign.cpp", {2, "a downloaded update and its signature"}},
  };
  const std::vector<Found> unknown =
      unlisted(scan(GLIMMERBOX_SOURCE_ROOT, opener,
                    {"open", "fstream", "g_file_", "g_mapped", "pixbuf", "whisper_init", "Ort::Session", "copy", "stbi_load",
                     "LoadFile"}),
               known);
  EXPECT_TRUE(unknown.empty())
      << "these open files by name outside glimmerbox/base/database_files.h; a file named by a row, a request, a "
         "synced record or a page is opened through it (the engine's media through media::read_media_file), and "
         "the program's own files are listed here with their reason:\n"
      << listed(unknown);
}

TEST(FileReaders, MediaPathsMadeWithoutTheDataFolderCheckAreTheProgramsOwnFiles) {
  const std::regex trusted(R"(\bLocalMediaPath::trusted\s*\()");
  const std::map<std::string, std::pair<int, std::string>> known = {
      {"glimmerbox-engine/src/media/snapshot_compaction.cpp", {1, "the chunk its encoder has just written"}},
      {"glimmerbox-engine/src/routes/frame_image_answer.cpp", {4, "frames cut into the private folder of cut frames"}},
      {"glimmerbox-engine/src/routes/frame_ocr_routes.cpp", {1, "a frame cut into the private folder of cut frames"}},
  };
  const std::vector<Found> unknown = unlisted(scan(GLIMMERBOX_SOURCE_ROOT, trusted, {"trusted"}), known);
  EXPECT_TRUE(unknown.empty()) << "media paths that skip LocalMediaPath::resolve; a path from a row or a request is "
                                  "resolved:\n"
                               << listed(unknown);
}

}  // namespace
