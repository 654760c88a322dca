#include "glimmerbox/engine/api/keyword_types.h"

#include "glimmerbox/base/json.h"
#include "glimmerbox/db/json_f32.h"
#include "glimmerbox/engine/api/response.h"

namespace glimmerbox::engine::api {

nlohmann::ordered_json search_match_value(const db::SearchMatch& match) {
  nlohmann::ordered_json value = base::write_json(match);
  value["timestamp"] = format_api_time(match.timestamp);
  return sort_json_keys(db::widen_f32_numbers(std::move(value)));
}

nlohmann::ordered_json search_match_group_value(const db::SearchMatchGroup& group) {
  nlohmann::ordered_json value = base::write_json(group);
  value["representative"] = search_match_value(group.representative);
  return sort_json_keys(value);
}

}  // namespace glimmerbox::engine::api
