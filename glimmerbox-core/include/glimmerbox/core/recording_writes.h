#pragma once
// Writes of recordings (screen snapshots, audio chunks) that keep failing for one cause of the
// folder they go to, and the sentence that tells the user why and what to do. A recordings
// folder swapped for a link (to another disk, say) is refused by every write, as are a folder
// made read-only, one whose permissions were taken away and a disk that answers writes with an
// I/O error: each capture then fails the same way, and without this the user learns it only
// from the log.
//
// Each writer (a monitor's capture loop, an audio device's receiver) tells the watch of every
// write it tried. A failure is looked into at once (on the writer's thread, which is a
// blocking one: a few lstat and access calls and one probe file): the folder's own cause, or
// none when the folder takes a new file (the failure was not the folder's, say an encoder's).
// After kFailuresInARow failures in a row with the same cause, the writer's sentence is
// reported until its next successful write. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox::core {

// Why writes into `folder` (a folder at or below `data_dir`, the data folder) fail, as one
// sentence naming the folder, the cause and what to do; nothing when the folder is sound and
// takes a new file (the probe is created and removed at once). A folder missing on the way is
// no cause: the writers make it. Blocking.
[[nodiscard]] std::optional<std::string> recording_folder_problem(const std::filesystem::path& folder,
                                                                  const std::filesystem::path& data_dir);

class RecordingWriteWatch {
 public:
  // A failure is not a one-off from the third in a row: the retry after a failure comes within
  // a second, so this is said within seconds.
  static constexpr std::uint32_t kFailuresInARow = 3;

  enum class Kind : std::uint8_t { kScreen, kAudio };

  // A write of `writer` (kind and name: "monitor 1", "Mic (input)") into `folder` failed (the
  // writer logs its own error). Blocking: looks into the folder (recording_folder_problem).
  void failed(Kind kind, std::string_view writer, const std::filesystem::path& folder,
              const std::filesystem::path& data_dir);
  // A write of `writer` succeeded: the folder takes files, so every sentence of `kind` goes.
  void succeeded(Kind kind, std::string_view writer);

  // The sentences of the writers of `kind` that failed kFailuresInARow times in a row for one
  // cause, each sentence once, in the order of the writers' names.
  [[nodiscard]] std::vector<std::string> problems(Kind kind) const;

 private:
  struct Streak {
    std::string cause;  // the sentence of the last failure; empty when it was not the folder's
    std::uint32_t count = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<Kind, std::string>, Streak> streaks_;  // writers with a failure since their last success
};

}  // namespace glimmerbox::core
