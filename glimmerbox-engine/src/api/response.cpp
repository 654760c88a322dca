#include "glimmerbox/engine/api/response.h"

#include "glimmerbox/base/json.h"

#include <algorithm>
#include <vector>

namespace glimmerbox::engine::api {

std::string format_api_time(base::Timestamp t) {
  // The database form has the same fraction rule and ends in "+00:00".
  std::string text = base::format_rfc3339(t);
  text.resize(text.size() - 6);
  text += 'Z';
  return text;
}

nlohmann::ordered_json sort_json_keys(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(sort_json_keys(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const std::string& key : keys) out.emplace(key, sort_json_keys(value.at(key)));
  return out;
}

server::HttpResponse json_error_answer(unsigned status, const nlohmann::ordered_json& value) {
  return server::json_document_answer(status, value);
}

server::HttpResponse error_answer(unsigned status, std::string_view message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::string(message);
  return json_error_answer(status, body);
}

server::HttpResponse rejection_answer(const Rejection& rejection) {
  return server::HttpResponse::text(rejection.status, rejection.body);
}

}  // namespace glimmerbox::engine::api
