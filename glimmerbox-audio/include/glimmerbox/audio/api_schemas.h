#pragma once
// The JSON schemas audio capture contributes to the API description: `DeviceType` (the
// strings "Input" and "Output") and `DeviceControl` (the required booleans `is_running` and
// `is_paused`). Kept as a list until the description's registry exists, which will take
// them from here. Constant data; thread-safe.

#include <span>
#include <string_view>

namespace glimmerbox::audio {

struct DocumentedSchema {
  std::string_view name;
  std::string_view json;  // a JSON Schema object
};

[[nodiscard]] std::span<const DocumentedSchema> documented_schemas();

}  // namespace glimmerbox::audio
