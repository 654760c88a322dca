#include "glimmerbox/app/media_scope.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "glimmerbox/app/media_file_command.h"
#include "glimmerbox/base/database_files.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::app {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::optional<ByteRange>, std::string> parse_byte_range(std::string_view header, std::uint64_t size) {
  if (header.empty()) return std::optional<ByteRange>();
  const auto unsatisfiable = [&] { return std::unexpected("range not satisfiable: " + std::string(header)); };
  if (!header.starts_with("bytes=")) return unsatisfiable();
  const std::string_view spec = header.substr(6);
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return unsatisfiable();
  const std::string_view from = spec.substr(0, dash);
  const std::string_view to = spec.substr(dash + 1);
  if (size == 0) return unsatisfiable();
  if (from.empty()) {  // the last n bytes
    const auto n = number(to);
    if (!n || *n == 0) return unsatisfiable();
    return std::optional<ByteRange>(ByteRange{size - std::min(*n, size), size - 1});
  }
  const auto first = number(from);
  if (!first || *first >= size) return unsatisfiable();
  if (to.empty()) return std::optional<ByteRange>(ByteRange{*first, size - 1});
  const auto last = number(to);
  if (!last || *last < *first) return unsatisfiable();
  return std::optional<ByteRange>(ByteRange{*first, std::min(*last, size - 1)});
}

base::Result<std::filesystem::path> media_file_in_scope(std::string_view path,
                                                        const std::vector<std::filesystem::path>& roots) {
  const auto refuse = [&] {
    return base::fail(base::ErrorCode::kPermissionDenied, "media outside the allowed folders: " + std::string(path));
  };
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return refuse();
  if (base::is_database_file_name(file)) {
    return base::fail(base::ErrorCode::kPermissionDenied, "media is a file of the database: " + std::string(path));
  }
  for (const auto& root : roots) {
    const std::filesystem::path base = std::filesystem::canonical(root, ec);
    if (ec) continue;
    const auto [end, _] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (end == base.end()) return file;
  }
  return refuse();
}

base::Result<OpenedMedia> open_media_in_scope(std::string_view path, const std::vector<std::filesystem::path>& roots) {
  base::Result<std::filesystem::path> file = media_file_in_scope(path, roots);
  if (!file) return base::fail(std::move(file.error()));
  base::Result<base::OwnedFd> fd = base::open_outside_sqlite(*file, O_RDONLY);
  if (!fd) return base::fail(fd.error().prefixed("failed to read " + file->string() + ": "));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return base::fail(base::ErrorCode::kIo, "failed to read " + file->string() + ": " + base::errno_text(errno));
  }
  return OpenedMedia{std::move(*file), std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

std::string media_content_type(std::string_view path) {
  std::string ext(path.substr(std::min(path.size(), path.rfind('.') == std::string_view::npos ? path.size() : path.rfind('.'))));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return media_mime_type(path);
}

}  // namespace glimmerbox::app
