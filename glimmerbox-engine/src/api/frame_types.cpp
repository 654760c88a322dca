#include "glimmerbox/engine/api/frame_types.h"

#include "glimmerbox/base/json.h"

#include <algorithm>

namespace glimmerbox::engine::api {

base::Result<std::uint32_t> parse_next_valid_limit(std::string_view value) {
  base::Result<std::uint32_t> limit = parse_decimal_u32(value);
  if (!limit) return limit;
  return std::min(*limit, kNextValidFrameMaxLimit);
}

base::Result<std::vector<std::int64_t>> parse_trimmed_id_list(std::string_view value) {
  std::vector<std::int64_t> ids;
  if (value.empty()) return ids;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
    base::Result<std::int64_t> id = parse_decimal_i64(piece);
    if (!id) return base::fail(std::move(id.error()));
    ids.push_back(*id);
    if (comma == std::string_view::npos) return ids;
    value.remove_prefix(comma + 1);
  }
}

server::HttpResponse frame_text_json_response(const HandlerResult<FrameTextResponse>& result) {
  return result_answer(result);
}

server::HttpResponse elements_list_json_response(const HandlerResult<ElementsListResponse>& result) {
  return result_answer(result);
}

}  // namespace glimmerbox::engine::api

namespace glimmerbox::base {

nlohmann::ordered_json JsonCodec<glimmerbox::engine::api::AccessibilityNode>::write(
    const glimmerbox::engine::api::AccessibilityNode& node) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["role"] = node.role;
  json["text"] = node.text;
  json["depth"] = node.depth;
  if (node.bounds) json["bounds"] = write_json(*node.bounds);
  if (node.properties) json["properties"] = *node.properties;
  return json;
}

}  // namespace glimmerbox::base
