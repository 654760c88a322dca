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

base::Result<void> write_json_file(const std::filesystem::path& path, const nlohmann::json& value, mode_t mode) {
  return base::replace_file(path, dump_sorted(value), mode);
}

}  // namespace glimmerbox::core::agents
