#pragma once
// A model published inside an archive (the segmentation model ships as a .tar.bz2 holding
// "<folder>/model.onnx"): the one member wanted is copied out, nothing else is written. Only
// this unit includes libarchive. Blocking.

#include <filesystem>
#include <string_view>

#include "glimmerbox/base/error.h"

namespace glimmerbox::audio {

// Whether the file begins like a bzip2, gzip or xz stream (the compressed tarballs models are
// published as).
[[nodiscard]] bool looks_like_archive(const std::filesystem::path& file);

// Copies the regular-file member whose name is `member` or ends in "/<member>" to `out`
// (created or truncated). Errors: "<archive> has no <member>", or libarchive's message. At most
// `max_bytes` are written.
[[nodiscard]] base::Result<void> extract_archive_member(const std::filesystem::path& archive, std::string_view member,
                                                        const std::filesystem::path& out, std::size_t max_bytes);

}  // namespace glimmerbox::audio
