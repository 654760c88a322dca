#pragma once
// The machine's audio devices and monitors as the application offers them for recording:
// GET /audio/list answers from list_audio_devices_with_defaults, and the application's
// commands get_audio_devices and get_monitors answer from the functions below. They ask the
// capture layers directly, so they work whether or not capture runs. Blocking on the sound
// server or the X server: run them on the blocking pool from a task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/audio/backend.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::screen {
class ScreenSource;
}

namespace glimmerbox::engine::audio_devices {

// One device: its text ("Mic (input)") and whether it is a system default.
struct DeviceWithDefault {
  std::string name;
  bool is_default = false;
};

// One entry of get_audio_devices.
struct AudioDeviceListItem {
  std::string name;
  bool is_default = false;
  static constexpr auto json_fields = std::make_tuple(base::json_field("name", &AudioDeviceListItem::name),
                                                      base::json_field("isDefault", &AudioDeviceListItem::is_default));
};

// One entry of get_monitors.
struct MonitorListItem {
  std::uint32_t id = 0;
  std::string stable_id;
  std::string name;
  bool is_default = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &MonitorListItem::id), base::json_field("stableId", &MonitorListItem::stable_id),
      base::json_field("name", &MonitorListItem::name), base::json_field("isDefault", &MonitorListItem::is_default),
      base::json_field("width", &MonitorListItem::width), base::json_field("height", &MonitorListItem::height));
};

// Every device in listing order, marked when it is the default input or output (same name and
// direction). With `require_defaults`, a missing default is an error: "Failed to get default
// input device: ..." / "Failed to get default output device: ..."; without, it marks nothing.
// A failed listing: "Failed to list audio devices: ...".
[[nodiscard]] base::Result<std::vector<DeviceWithDefault>> list_audio_devices_with_defaults(
    audio::AudioBackend& backend, bool require_defaults);

// The command get_audio_devices.
[[nodiscard]] base::Result<std::vector<AudioDeviceListItem>> get_audio_devices(audio::AudioBackend& backend);

// The command get_monitors: "No monitors found" when there is none or the listing fails;
// unnamed monitors are called "Monitor <position from 1>"; the first is the default.
[[nodiscard]] base::Task<base::Result<std::vector<MonitorListItem>>> get_monitors(
    std::shared_ptr<screen::ScreenSource> source);

}  // namespace glimmerbox::engine::audio_devices
