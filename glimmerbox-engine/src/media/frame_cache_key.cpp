#include "glimmerbox/engine/media/frame_cache_key.h"

#include <chrono>

#include <fmt/format.h>

namespace glimmerbox::engine::media {

std::optional<CacheKeyParts> split_cache_key(std::string_view key) {
  const auto at = key.find("||");
  if (at == std::string_view::npos) return std::nullopt;
  return CacheKeyParts{key.substr(0, at), key.substr(at + 2)};
}

base::Result<base::Timestamp> parse_cache_timestamp(std::string_view text) {
  if (auto direct = base::parse_rfc3339(text)) return *direct;
  std::string rewritten(text);
  while (rewritten.ends_with(" UTC")) rewritten.resize(rewritten.size() - 4);
  for (char& c : rewritten) {
    if (c == ' ') c = 'T';
  }
  if (!rewritten.ends_with('Z') && rewritten.find('+') == std::string::npos) rewritten += 'Z';
  auto parsed = base::parse_rfc3339(rewritten);
  if (!parsed) {
    return base::fail(base::ErrorCode::kInvalidInput,
                      fmt::format("failed to parse timestamp '{}': {}", text, parsed.error().message));
  }
  return *parsed;
}

std::string format_cache_timestamp(base::Timestamp t) {
  // format_rfc3339 gives "2024-05-01T10:20:30.123+00:00" with the fraction rule wanted here.
  std::string text = base::format_rfc3339(t);
  if (auto sep = text.find('T'); sep != std::string::npos) text[sep] = ' ';
  if (text.ends_with("+00:00")) text.resize(text.size() - 6);
  return text + " UTC";
}

std::int64_t to_unix_micros(base::Timestamp t) {
  return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::filesystem::path frame_cache_file_path(const std::filesystem::path& cache_dir, base::Timestamp timestamp,
                                            std::string_view name) {
  std::string safe(name);
  for (char& c : safe) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return cache_dir / fmt::format("{}_{}.cache", to_unix_micros(timestamp), safe);
}

}  // namespace glimmerbox::engine::media
