#pragma once
// Keys and file names of the frame cache. A key is "<timestamp>||<source>": split at the first
// "||", the timestamp in RFC 3339 or the database's "date time[ UTC]" form, the source any text
// (it may hold "||" itself). Pure functions; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::engine::media {

struct CacheKeyParts {
  std::string_view timestamp_text;
  std::string_view source;
};

// The two parts of `key`, or nothing when it holds no "||".
std::optional<CacheKeyParts> split_cache_key(std::string_view key);

// Reads an RFC 3339 date-time (separator "T", "t" or a space); failing that, the text with
// every trailing " UTC" removed, spaces turned into "T" and "Z" appended unless it ends with
// "Z" or holds a "+". kInvalidInput "failed to parse timestamp '<text>': <parser's message>".
[[nodiscard]] base::Result<base::Timestamp> parse_cache_timestamp(std::string_view text);

// "2024-05-01 10:20:30.123 UTC": date, time (fraction only when not zero, 3, 6 or 9 digits), UTC.
std::string format_cache_timestamp(base::Timestamp t);

// Microseconds since 1970-01-01T00:00:00Z, finer fractions dropped (rounded towards the past).
std::int64_t to_unix_micros(base::Timestamp t);

// `cache_dir` / "<micros>_<name>.cache", with "/", "\" and ":" of `name` replaced by "_", so
// the file always lies directly in the cache folder. Nothing is created.
std::filesystem::path frame_cache_file_path(const std::filesystem::path& cache_dir, base::Timestamp timestamp,
                                            std::string_view name);

}  // namespace glimmerbox::engine::media
