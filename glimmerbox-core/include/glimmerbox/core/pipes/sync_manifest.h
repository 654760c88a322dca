#pragma once
// The pipe sync manifest: what travels between a user's devices so that their pipes follow
// them. It holds the whole text of every pipe.md with when and where it was last changed,
// and tombstones (names of deleted pipes with the deletion time).
//
// A merge decides pipe by pipe: the later change wins (equal times keep the local side), a
// tombstone later than a pipe's change deletes it, and tombstones travel for 30 days.
// Two rules keep devices from undoing one another:
//   - Deleting a pipe here records a tombstone in the pipes folder (record_pipe_tombstone),
//     which the local manifest carries; without it, the next sync would bring the pipe back
//     from the cloud copy.
//   - A file written by a sync takes the manifest's last_modified as its modification time,
//     so the next build does not see it as a fresh local edit that outranks later edits made
//     on other devices.
// Names from a manifest are checked as single path components before they touch the folder.
//
// All functions are synchronous (blocking file-system calls on the caller's thread) and keep
// no state between calls.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::core::pipes {

// One pipe as the manifest carries it.
struct SyncedPipe {
  std::string raw_content;       // the whole pipe.md
  std::string last_modified;     // RFC 3339, UTC
  std::string last_modified_by;  // machine id of the device the text comes from

  friend bool operator==(const SyncedPipe&, const SyncedPipe&) = default;
};

struct PipeSyncManifest {
  std::uint32_t schema_version = 1;  // carried, never interpreted
  std::string last_updated_by;       // machine id of the device that made it
  std::string last_updated_at;       // RFC 3339, UTC
  std::map<std::string, SyncedPipe> pipes;
  std::map<std::string, std::string> tombstones;  // name -> deletion time, RFC 3339

  // An empty manifest made by `machine_id` at `now`.
  [[nodiscard]] static PipeSyncManifest make(std::string machine_id, base::Timestamp now);

  // Compact JSON, members in declaration order.
  [[nodiscard]] std::string serialize() const;

  // Reads the JSON form: schema_version (u32), last_updated_by, last_updated_at and pipes are
  // required, tombstones optional; each pipe needs all three members; unknown members are
  // skipped; a member of the manifest or of a pipe given twice is an error, while of two
  // equal names inside pipes or tombstones the later stays. kInvalidInput with the reader's
  // description.
  [[nodiscard]] static base::Result<PipeSyncManifest> deserialize(std::string_view json);

  friend bool operator==(const PipeSyncManifest&, const PipeSyncManifest&) = default;
};

struct PipeSyncAction {
  enum class Kind {
    kImported,  // only the remote side has it: taken over
    kDeleted,   // a remote tombstone is later than the local pipe
    kSkipped,   // the local state stays
    kUpdated,   // the remote text is later and replaces the local one
  };
  Kind kind;
  std::string name;

  // "imported: x", "deleted: x", "skipped: x", "updated: x".
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const PipeSyncAction&, const PipeSyncAction&) = default;
};

// This device's pipes: every folder of `pipes_dir` holding a pipe.md that is UTF-8 and whose
// front matter reads (others are logged and left out), with the file's modification time;
// plus the tombstones record_pipe_tombstone left, for names that have no pipe folder now and
// are less than 30 days old. Never fails: an unreadable folder gives an empty manifest.
[[nodiscard]] PipeSyncManifest build_local_pipe_manifest(const std::filesystem::path& pipes_dir,
                                                         std::string_view machine_id, base::Timestamp now);

struct PipeSyncMerge {
  PipeSyncManifest manifest;
  std::vector<PipeSyncAction> actions;  // one per pipe name of either side
};

// Merges this device's manifest with the cloud's. Times that do not parse count as
// 1970-01-01T00:00:00Z; "later" is strict. Tombstones not decided by a pipe are carried from
// both sides (local first) while they are less than 30 days old.
[[nodiscard]] PipeSyncMerge merge_pipe_manifests(const PipeSyncManifest& local, const PipeSyncManifest& remote,
                                                 std::string_view machine_id, base::Timestamp now);

// Carries out the actions of a merge on `pipes_dir`: removes deleted pipes' folders, writes
// imported and updated texts (normalised through the pipe.md writer) through a temporary
// sibling, with last_modified as their modification time. An imported pipe arrives switched
// off; an updated one keeps this device's enabled state and limits (application, window and
// content-type lists, time range, days, raw SQL, frames, connections), so that another
// device's edit never switches a pipe on here or widens what it reads. A text that does not
// read, or whose limits do not, is not written ("pipe '{}' not taken from sync: {}"); nor is
// a name that is not a single path component. Returns the error texts in the order they
// happened; the other actions still run.
[[nodiscard]] std::vector<std::string> apply_pipe_manifest(const PipeSyncManifest& merged,
                                                           const std::vector<PipeSyncAction>& actions,
                                                           const std::filesystem::path& pipes_dir);

// Records that the pipe `name` was deleted on this device at `deleted_at`, in the pipes
// folder's tombstone file (written through a .tmp sibling; entries 30 days old or more are
// dropped on the way). Called by whatever deletes a pipe folder.
[[nodiscard]] base::Result<void> record_pipe_tombstone(const std::filesystem::path& pipes_dir, std::string_view name,
                                                       base::Timestamp deleted_at);

// The tombstone file's name inside the pipes folder; a plain file, so the pipe loader passes
// it over.
inline constexpr std::string_view kTombstoneFileName = ".sync-tombstones.json";

}  // namespace glimmerbox::core::pipes
