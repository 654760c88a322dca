// The remote-sync target as the user interface sends it.

#include "glimmerbox/base/json.h"
#include "glimmerbox/connect/remote_sync.h"

namespace glimmerbox::connect {

base::Result<SyncConfig> decode_sync_config(const nlohmann::ordered_json& value) {
  // The array form: the seven values in field order.
  if (value.is_array()) {
    const std::vector<std::string_view> names = base::json_field_names<SyncConfig>();
    if (value.size() != names.size()) {
      return base::fail(base::ErrorCode::kInvalidInput,
                        base::json_invalid_length(value.size(), "struct SyncConfig with 7 elements"));
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < names.size(); ++i) object[std::string(names[i])] = value[i];
    return base::read_json<SyncConfig>(object);
  }
  return base::read_json<SyncConfig>(value);
}

}  // namespace glimmerbox::connect
