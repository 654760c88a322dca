#pragma once
// get_audio_devices and get_monitors: what the pages may offer for recording, asked of the
// capture layers in this process (the engine need not run). The layers are reached through
// CaptureDeviceServices so tests give fixed listings; system_capture_devices() is the real one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

// Devices in their display form ("Speakers (output)"), inputs first; the defaults likewise.
struct AudioDeviceListing {
  std::vector<std::string> devices;
  std::optional<std::string> default_input;   // none: no default input
  std::optional<std::string> default_output;
};

struct MonitorListing {
  std::uint32_t id = 0;
  std::string stable_id;
  std::string name;  // may be empty
  std::uint32_t width = 0;   // physical pixels
  std::uint32_t height = 0;
};

// Both block (the sound server, the X server): they run on the blocking pool.
struct CaptureDeviceServices {
  std::function<base::Result<AudioDeviceListing>()> audio_devices;
  std::function<std::vector<MonitorListing>()> monitors;  // empty on any failure
};

// [{"name", "isDefault"}] in listing order, a device marked when its whole display form equals
// a default's; "Failed to list audio devices: <cause>" when the listing failed.
[[nodiscard]] CommandResult audio_devices_answer(const base::Result<AudioDeviceListing>& listing);
// [{"id", "stableId", "name" ("Monitor <n>" when empty), "isDefault" (the first only), "width",
// "height"}]; "No monitors found" for an empty listing.
[[nodiscard]] CommandResult monitors_answer(const std::vector<MonitorListing>& monitors);

void add_device_commands(CommandDispatcher& dispatcher, CaptureDeviceServices services);

// The sound server and the X display of this session. Defined in glimmerbox_app_engine, which
// links the capture layers.
[[nodiscard]] CaptureDeviceServices system_capture_devices();

}  // namespace glimmerbox::app
