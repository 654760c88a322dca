#pragma once
// A media file path that may be read, handed to ffmpeg or deleted.
//
// Paths of media files come from database rows, requests and synced records, so they are data
// from outside: a row could name /etc/shadow, a symlink could lead out of the data folder, and
// a path beginning with "-" or holding a "scheme:" could make ffmpeg read something other than
// a local file. A LocalMediaPath exists only for a path that was checked: not a `cloud://`
// path, and inside the data folder once made absolute and canonical (symbolic links followed
// for the part that exists). ffmpeg gets it as a "file:" URL with only the file protocol
// allowed. Plain value; thread-safe to copy.
//
// Rows keep the absolute paths their files had when they were written, and a data folder can
// be moved, copied or restored from a backup since. An absolute path outside the data folder
// is therefore looked for again at the same place below the current folder's media folder
// ("data"), the only folder media files are written to: the part after the stored path's last
// "data" component, re-rooted. The stored rows are not changed, so earlier versions still
// read them. The re-rooted path is taken only when a file is there, and it is canonicalised
// and confined to the data folder again: a part holding "." or "..", or leading through a
// symbolic link out of the folder, is refused like any other path outside it.
//
// The database's own files (db.sqlite and its "-wal", "-shm" and "-journal", or any file so
// named, links followed) are no media file of any row, whatever a row or a request says: they
// are refused like a path outside the folder. This process holds the database open, and one
// open() and close() of those files here drops SQLite's locks on them (base/database_files.h);
// a delete would lose the log. The readers below open a checked path only through that road.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::engine::media {

// The prefix of media paths imported from other devices; no local reader opens them.
inline constexpr std::string_view kCloudPathPrefix = "cloud://";

class LocalMediaPath {
 public:
  // Checks `path` against the data folder `data_dir`. Blocking (reads the file system).
  //   kInvalidInput "empty media path" or "media path is stored in the cloud: <path>";
  //   kPermissionDenied "media path is outside the data folder: <path>" or "media path is a
  //   file of the database: <path>".
  // A path that does not exist is accepted (readers report it missing in their own words).
  [[nodiscard]] static base::Result<LocalMediaPath> resolve(const std::filesystem::path& data_dir,
                                                            std::string_view path);
  // The data folder as resolve() compares against (absolute, links resolved); kIo when it
  // cannot be read. For checking many paths of one folder with resolve_in.
  [[nodiscard]] static base::Result<std::filesystem::path> canonical_folder(const std::filesystem::path& data_dir);
  // resolve() against a folder that canonical_folder() gave.
  [[nodiscard]] static base::Result<LocalMediaPath> resolve_in(const std::filesystem::path& canonical_root,
                                                               std::string_view path);
  // For paths this program made itself (its own temporary files); no check.
  static LocalMediaPath trusted(std::filesystem::path path) { return LocalMediaPath(std::move(path)); }

  const std::filesystem::path& path() const { return path_; }
  std::string text() const { return path_.string(); }
  // "file:" + the path: what ffmpeg and ffprobe are given after "-protocol_whitelist file".
  std::string ffmpeg_url() const { return "file:" + path_.string(); }

 private:
  explicit LocalMediaPath(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The whole content of a checked file, opened through base::open_outside_sqlite. Blocking.
// kNotFound for a missing file, else the system's text.
[[nodiscard]] base::Result<std::string> read_media_file(const LocalMediaPath& file);

// Its first `bytes` bytes (fewer for a shorter file), read through the same road. Blocking.
[[nodiscard]] base::Result<std::string> read_media_head(const LocalMediaPath& file, std::size_t bytes);

// Whether `path` lies inside `folder` (both already canonical): equal to it or below it,
// compared component by component, so "/data2/x" is not inside "/data".
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// The place of a stored absolute media path relative to the media folder it was written in:
// the components after its last "data" component ("2024-05-01/1714550400000_m1.jpg" for
// ".../data/2024-05-01/1714550400000_m1.jpg"). Nothing for a relative path, a path without
// such a component or ending in it, or a part holding "." or "..". Pure (no file system).
std::optional<std::filesystem::path> place_in_media_folder(const std::filesystem::path& stored);

// Removes the media file a deleted row named, once resolve() has found it inside `data_dir`.
// Blocking. The reason it was not removed: resolve()'s refusal, or kIo with the system's
// message (also for a file that is already gone).
[[nodiscard]] base::Result<void> remove_media_file(const std::filesystem::path& data_dir, std::string_view path);

}  // namespace glimmerbox::engine::media
