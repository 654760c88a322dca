#include "json_file.h"

#include <fstream>
#include <sstream>

#include "glimmerbox/base/file_replace.h"

namespace glimmerbox::core::agents {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

std::optional<nlohmann::json> parse_json_lenient(const std::string& text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump_sorted(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<void> replace_if_changed(const std::filesystem::path& path, std::string_view content, mode_t mode,
                                      const std::filesystem::path& within) {
  // A file that already holds these bytes with this mode is left alone: every run rewrites the
  // agent's files, and each rewrite costs two fsyncs that the run would wait for.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::is_regular_file(status) &&
      (static_cast<mode_t>(status.permissions()) & 07777) == mode &&
      std::filesystem::file_size(path, ec) == content.size() && !ec) {
    if (auto existing = read_text_file(path); existing && *existing == content) return {};
  }
  return base::replace_file(path, content, base::FileWrite{.mode = mode, .within = within});
}

base::Result<void> write_json_file(const std::filesystem::path& path, const nlohmann::json& value, mode_t mode) {
  return replace_if_changed(path, dump_sorted(value), mode);
}

}  // namespace glimmerbox::core::agents
