#include "pipes/text.h"

#include <cstddef>

#include "glimmerbox/base/database_files.h"
#include "glimmerbox/base/file_replace.h"

namespace glimmerbox::core::pipes {
namespace {

// Length in bytes of the white-space character at s[i]; 0 when there is none.
std::size_t space_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto cp_at = [&](std::size_t n, char32_t& cp) {
    if (i + n > s.size()) return false;
    cp = 0;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return true;
  };
  char32_t cp = 0;
  if ((c & 0xe0) == 0xc0 && cp_at(2, cp)) {
    cp |= static_cast<char32_t>(c & 0x1f) << 6;
    return (cp == 0x85 || cp == 0xa0) ? 2 : 0;
  }
  if ((c & 0xf0) == 0xe0 && cp_at(3, cp)) {
    cp |= static_cast<char32_t>(c & 0x0f) << 12;
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                       cp == 0x202f || cp == 0x205f || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = space_length(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character, then test it.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (space_length(s, start) != end - start) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  // An install names its file: through the road that never opens a file of the database.
  base::Result<std::string> content = base::read_file_outside_sqlite(file);
  if (!content) return std::nullopt;
  return std::move(*content);
}

bool create_file_exclusive(const std::filesystem::path& file, const std::string& text, unsigned mode,
                           const std::filesystem::path& within) {
  return base::create_file(file, text, base::FileWrite{.mode = static_cast<mode_t>(mode), .within = within}).has_value();
}

}  // namespace glimmerbox::core::pipes
