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

#include <filesystem>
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
  //   kPermissionDenied "media path is outside the data folder: <path>".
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

// Whether `path` lies inside `folder` (both already canonical): equal to it or below it,
// compared component by component, so "/data2/x" is not inside "/data".
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace glimmerbox::engine::media
