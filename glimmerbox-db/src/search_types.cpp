#include "glimmerbox/db/search_types.h"

#include "glimmerbox/base/json.h"

#include <array>
#include <variant>

namespace glimmerbox::db {

std::vector<std::string> split_tags(const std::optional<std::string>& tags) {
  std::vector<std::string> out;
  if (!tags) return out;
  std::string_view rest = *tags;
  for (;;) {
    const std::size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view search_result_kind(const SearchResult& result) {
  static constexpr std::array<std::string_view, std::variant_size_v<SearchResult>> kKinds = {"OCR", "Audio", "UI",
                                                                                           "Input", "Memory"};
  return kKinds[result.index()];
}

}  // namespace glimmerbox::db

namespace glimmerbox::base {

nlohmann::ordered_json JsonCodec<glimmerbox::db::SearchResult>::write(const glimmerbox::db::SearchResult& value) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json.emplace(std::string(glimmerbox::db::search_result_kind(value)),
               std::visit([](const auto& item) { return write_json(item); }, value));
  return json;
}

}  // namespace glimmerbox::base
