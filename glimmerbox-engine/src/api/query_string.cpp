// Form decoding of query strings and the field readers that only query records use.

#include "glimmerbox/engine/api/query_string.h"

#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::api {

namespace {

std::string decode_component(std::string_view raw) {
  return media::utf8_lossy(server::percent_decode(raw, /*plus_as_space=*/true));
}

}  // namespace

std::vector<QueryPair> parse_query_pairs(std::string_view raw_query) {
  std::vector<QueryPair> pairs;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    pairs.push_back({decode_component(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decode_component(piece.substr(eq + 1))});
  }
  return pairs;
}

std::string query_rejection_text(const base::Error& error) {
  return "Failed to deserialize query string: " + error.message;
}

base::Result<std::string> query_text(std::string_view value) { return std::string(value); }

base::Result<std::optional<base::Timestamp>> parse_opt_time_field_query(std::string_view value) {
  if (value.empty()) return std::optional<base::Timestamp>();
  base::Result<base::Timestamp> t = parse_time_param(value);
  if (!t) return base::fail(std::move(t.error()));
  return std::optional<base::Timestamp>(*t);
}

base::Result<base::Timestamp> parse_time_field_query(std::string_view value) { return parse_time_param(value); }

base::Result<std::vector<std::int64_t>> deserialize_id_list(std::string_view value) { return parse_id_list(value); }

base::Result<std::vector<std::string>> query_text_list(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = value.find(',');
    out.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace glimmerbox::engine::api
