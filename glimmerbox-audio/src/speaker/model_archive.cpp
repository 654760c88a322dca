#include "speaker/model_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <fmt/std.h>

#include <array>
#include <fstream>
#include <memory>

#include "glimmerbox/base/file_replace.h"

namespace glimmerbox::audio {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::fail;

namespace {

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

bool looks_like_archive(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 6> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  if (in.gcount() < 3) return false;
  const bool bzip2 = head[0] == 'B' && head[1] == 'Z' && head[2] == 'h';
  const bool gzip = head[0] == 0x1f && head[1] == 0x8b;
  const bool xz = in.gcount() == 6 && head[0] == 0xfd && head[1] == '7' && head[2] == 'z' && head[3] == 'X' &&
                  head[4] == 'Z' && head[5] == 0x00;
  return bzip2 || gzip || xz;
}

base::Result<void> extract_archive_member(const fs::path& archive, std::string_view member, const fs::path& out,
                                          std::size_t max_bytes) {
  std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return fail(ErrorCode::kInternal, "cannot create an archive reader");
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail(ErrorCode::kIo, fmt::format("cannot open {}: {}", archive, archive_error_string(reader.get())));
  }
  const std::string suffix = "/" + std::string(member);
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) {
      return fail(ErrorCode::kIo, fmt::format("cannot read {}: {}", archive, archive_error_string(reader.get())));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string_view name = raw_name != nullptr ? raw_name : "";
    if (archive_entry_filetype(entry) != AE_IFREG || !(name == member || name.ends_with(suffix))) continue;
    auto file = base::FileReplacement::begin(out);
    if (!file) return fail(file.error());
    std::array<char, 1 << 16> buffer;
    std::size_t written = 0;
    for (;;) {
      const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        return fail(ErrorCode::kIo, fmt::format("cannot read {} from {}: {}", name, archive, archive_error_string(reader.get())));
      }
      written += static_cast<std::size_t>(got);
      if (written > max_bytes) return fail(ErrorCode::kIo, fmt::format("{} in {} is larger than {} bytes", name, archive, max_bytes));
      if (auto w = file->write(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !w) return w;
    }
    return file->commit();
  }
  return fail(ErrorCode::kNotFound, fmt::format("{} has no {}", archive.filename(), member));
}

}  // namespace glimmerbox::audio
