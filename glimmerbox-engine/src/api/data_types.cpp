#include "glimmerbox/engine/api/data_types.h"

#include "glimmerbox/base/json.h"

namespace glimmerbox::engine::api {

base::Result<ConfigUpdateRequest> ConfigUpdateRequest::read_body(const nlohmann::ordered_json& json,
                                                                 BodyReader& reader) {
  if (!json.is_object()) return base::fail(reader.context().invalid_type(json, "struct ConfigUpdateRequest"));
  ConfigUpdateRequest out;
  for (auto it = json.begin(); it != json.end(); ++it) out.values.insert_or_assign(it.key(), it.value());
  return out;
}

}  // namespace glimmerbox::engine::api
