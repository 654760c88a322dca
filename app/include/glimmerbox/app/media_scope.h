#pragma once
// The rules of the `media://` scheme, through which pages play recorded media: which files it
// may serve (only those inside the configured roots, links resolved) and which bytes a Range
// header asks for.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/owned_fd.h"

namespace glimmerbox::app {

inline constexpr std::string_view kMediaScheme = "media";

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n" within a file of `size` bytes; nothing
// when there is no header; an error (answered 416) when it cannot be satisfied or is not one
// range. The last byte is capped at the end of the file.
[[nodiscard]] std::expected<std::optional<ByteRange>, std::string> parse_byte_range(std::string_view header,
                                                                                  std::uint64_t size);

// The file that the URL path (already percent-decoded) names, when it is a regular file inside
// one of `roots` once every link is resolved, and no file of a database (db.sqlite and its side
// files lie in the data folder, and this process holds them open: base/database_files.h);
// kPermissionDenied otherwise.
[[nodiscard]] base::Result<std::filesystem::path> media_file_in_scope(std::string_view path,
                                                                     const std::vector<std::filesystem::path>& roots);

// That file opened for reading, through the one road for files named from outside, with its
// size as the descriptor sees it.
struct OpenedMedia {
  std::filesystem::path file;
  base::OwnedFd fd;
  std::uint64_t size = 0;
};
[[nodiscard]] base::Result<OpenedMedia> open_media_in_scope(std::string_view path,
                                                            const std::vector<std::filesystem::path>& roots);

// The Content-Type the media scheme answers with: the recordings' video and audio types
// (media_mime_type) and the snapshot pictures' (JPEG, PNG, WebP). WebKit's player picks its
// demuxer and decoder from it, so a recording without one does not play.
[[nodiscard]] std::string media_content_type(std::string_view path);

}  // namespace glimmerbox::app
