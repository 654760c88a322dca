#pragma once
// What audio capture contributes to the API description: `DeviceType` (the database's
// enumeration, which the device records are written with) and `DeviceControl`. Registered
// explicitly (static initialisers in a static library would be dropped by the linker); call
// once at start, before the first description is built and before the database layer
// registers its own `DeviceType`, so this one is the one kept.

#include <string_view>
#include <tuple>

#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::audio {

// Whether capture of a device runs and whether it is paused.
struct DeviceControl {
  bool is_running = false;
  bool is_paused = false;

  static constexpr std::string_view api_schema_name = "DeviceControl";
  static constexpr auto json_fields = std::make_tuple(base::json_field("is_running", &DeviceControl::is_running),
                                                      base::json_field("is_paused", &DeviceControl::is_paused));
};

void register_api_schemas();

}  // namespace glimmerbox::audio
