// The capture layers behind get_audio_devices and get_monitors: PulseAudio (or PipeWire's
// PulseAudio server) and the X display of this session. A Wayland session's monitors are the
// ones the user shares through the desktop's dialog when recording starts: none are listed here
// (listing them would ask for the screen).

#include "glimmerbox/app/device_commands.h"

#include "glimmerbox/audio/backend.h"
#include "glimmerbox/audio/device.h"
#include "glimmerbox/audio/devices.h"
#include "glimmerbox/screen/monitor.h"
#include "glimmerbox/screen/monitors.h"
#include "glimmerbox/screen/screen_source.h"
#include "glimmerbox/screen/session_layer.h"

namespace glimmerbox::app {

CaptureDeviceServices system_capture_devices() {
  CaptureDeviceServices services;
  services.audio_devices = []() -> base::Result<AudioDeviceListing> {
    std::shared_ptr<audio::AudioBackend> backend = audio::make_pulse_backend();
    base::Result<std::vector<audio::AudioDevice>> devices = audio::list_audio_devices(*backend);
    if (!devices) return std::unexpected(devices.error());
    AudioDeviceListing listing;
    for (const audio::AudioDevice& device : *devices) listing.devices.push_back(audio::device_text(device));
    if (auto input = audio::default_input_device(*backend)) listing.default_input = audio::device_text(*input);
    if (auto output = audio::default_output_device(*backend)) listing.default_output = audio::device_text(*output);
    return listing;
  };
  services.monitors = []() -> std::vector<MonitorListing> {
    if (screen::session_display_layer() == screen::DisplayLayer::kWayland) return {};
    auto source = screen::make_x11_screen_source();
    if (!source) return {};
    auto monitors = screen::enumerate_monitors_blocking(**source);
    if (!monitors) return {};
    std::vector<MonitorListing> out;
    for (const screen::MonitorHandle& m : *monitors) {
      if (!m.data) continue;
      out.push_back(MonitorListing{.id = m.id,
                                   .stable_id = screen::monitor_stable_id(*m.data),
                                   .name = m.data->name,
                                   .width = m.data->width,
                                   .height = m.data->height});
    }
    return out;
  };
  return services;
}

}  // namespace glimmerbox::app
