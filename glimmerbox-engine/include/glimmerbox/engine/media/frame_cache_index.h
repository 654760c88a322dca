#pragma once
// The frame cache's records and its index file "cache_index.bin".
//
// File format: a compact binary encoding with no field names, version or magic. Integers are
// little-endian of fixed width; a text is a u64 byte count and that many bytes of UTF-8; a list
// is a u64 count and its elements; an optional is a byte 0 (absent) or 1 followed by the value;
// a truth value is a byte 0 or 1; an enumeration is a u32 variant number and its content; a
// date-time is an i64 count of microseconds since 1970-01-01T00:00:00Z (finer fractions are
// dropped when writing). The file is the list of CachedFrame records in index order (timestamp,
// then source bytes). An empty index is eight zero bytes.
//
// The decoder refuses the whole file on any fault (short data, a count past the end, text that
// is not UTF-8, a marker other than 0 or 1, a variant other than 0, a date-time out of range),
// so a damaged file never half-loads, and it trusts a list count only up to 1 MiB of elements
// when reserving memory. Bytes after the last record are ignored. Pure functions, except
// save_index, which writes files; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::engine::media {

// The description of a cached frame, kept for the requester; the cache never reads it.
struct CachedFrameDetails {
  std::string text_e;
  std::string text_b;
  std::string text_c;
  std::string text;  // the items' texts joined with single spaces
  std::string text_a;
  std::optional<std::string> text_f;
  friend bool operator==(const CachedFrameDetails&, const CachedFrameDetails&) = default;
};

// One item of a stored frame, copied through unchanged; its numbers are kept as their eight
// raw bytes (read as unsigned here).
struct CachedFrameItem {
  std::string text;
  std::string text_2;
  bool flag = false;
  std::string text_3;
  std::uint64_t value_1 = 0;
  std::uint64_t value_2 = 0;
  std::optional<std::uint64_t> optional_value_1;
  std::optional<std::string> optional_text;
  std::optional<std::uint64_t> optional_value_2;
  std::optional<std::uint64_t> optional_value_3;
  friend bool operator==(const CachedFrameItem&, const CachedFrameItem&) = default;
};

// One cached frame image. `encoding` is the one variant (0) of the frame encoding with its
// parameter byte.
struct CachedFrame {
  base::Timestamp timestamp{};
  std::string source;
  std::string checksum;  // SHA-256 of the image, 64 lower-case hex digits
  CachedFrameDetails details;
  std::uint64_t size = 0;  // bytes of the image when stored
  std::uint8_t encoding = 35;
  std::string origin;
  base::Timestamp cached_at{};
  std::vector<CachedFrameItem> items;
  friend bool operator==(const CachedFrame&, const CachedFrame&) = default;
};

// The encoded size of `frames`, exactly.
std::size_t encoded_index_size(std::span<const CachedFrame> frames);

// The file's bytes for `frames`, in the order given (callers pass index order).
std::vector<std::uint8_t> encode_index(std::span<const CachedFrame> frames);

// The records of a file; kInvalidInput with a message naming the fault and its byte offset.
[[nodiscard]] base::Result<std::vector<CachedFrame>> decode_index(std::span<const std::uint8_t> bytes);

// Writes `frames` to `index_path` through "<stem>.tmp" beside it and a rename, so the old index
// stays whole until the new one is complete. The first file-system error otherwise.
[[nodiscard]] base::Result<void> save_index(const std::filesystem::path& index_path,
                                            std::span<const CachedFrame> frames);

}  // namespace glimmerbox::engine::media
