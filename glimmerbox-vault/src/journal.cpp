#include "glimmerbox/vault/journal.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <fcntl.h>

#include "glimmerbox/base/file_replace.h"
#include "posix_file.h"

namespace glimmerbox::vault {

namespace {

std::string_view direction_line(MigrationDirection direction) {
  return direction == MigrationDirection::kLock ? "# vault journal: lock" : "# vault journal: unlock";
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::array<std::uint32_t, 4> kMin{0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// A new journal holding `text` as its one line, or `text` appended as a line to the journal:
// never written through a link or into a file that has another name.
VaultResult<void> write_line(const std::filesystem::path& journal, bool append, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  if (!append) {
    if (base::Result<void> written = base::replace_file(journal, line, 0600); !written) {
      return vault_fail(VaultError::io(written.error().message));
    }
    return {};
  }
  base::Result<base::OwnedFd> opened = base::open_for_append(journal, {.mode = 0600});
  if (!opened) return vault_fail(VaultError::io(opened.error().message));
  if (VaultResult<void> w =
          detail::write_all(opened->get(), std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
      !w) {
    return w;
  }
  return detail::close_file(*opened);
}

}  // namespace

JournalContents read_journal(const std::filesystem::path& journal, MigrationDirection direction) {
  JournalContents contents;
  VaultResult<detail::UniqueFd> fd = detail::open_file(journal, O_RDONLY);
  if (!fd) return contents;
  std::string text;
  std::array<std::uint8_t, 65536> buffer{};
  bool read_failed = false;
  for (;;) {
    VaultResult<std::size_t> n = detail::read_full(fd->get(), buffer);
    if (!n) {
      read_failed = true;
      break;
    }
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (*n < buffer.size()) break;
  }
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without "\n" (a crash inside an append) is kept: at worst it names no file.
    if (end == std::string::npos) {
      if (read_failed) break;
      end = text.size();
    }
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) break;
    if (first) {
      first = false;
      if (line != direction_line(direction)) {
        contents.foreign = true;
        return contents;
      }
      continue;
    }
    ++contents.lines;
    contents.done.emplace(line);
  }
  if (first && !text.empty()) contents.foreign = true;
  return contents;
}

VaultResult<void> start_journal(const std::filesystem::path& journal, MigrationDirection direction) {
  return write_line(journal, false, direction_line(direction));
}

VaultResult<void> append_journal(const std::filesystem::path& journal, std::string_view path_text) {
  return write_line(journal, true, path_text);
}

}  // namespace glimmerbox::vault
