#pragma once
// Questions about the machine's audio devices: which exist, which are the defaults, whether the
// default changed, and what stands behind a given device. Each call blocks on the backend
// (run it on the blocking pool from a task); thread-safe.

#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/audio/backend.h"
#include "glimmerbox/audio/device.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::audio {

// Inputs, then outputs, as the backend lists them.
[[nodiscard]] base::Result<std::vector<AudioDevice>> list_audio_devices(AudioBackend& backend);

// "No default input device detected" / "No default output device found" (kNotFound) when
// there is none; the backend's error when it cannot be asked.
[[nodiscard]] base::Result<AudioDevice> default_input_device(AudioBackend& backend);
[[nodiscard]] base::Result<AudioDevice> default_output_device(AudioBackend& backend);

// The text of the current default of `type` when it differs from `last` (which is updated);
// nothing when it is unchanged. A default that disappeared sets `last` to nothing and is not
// reported, so its return is reported as a change.
[[nodiscard]] std::optional<std::string> check_default_change(AudioBackend& backend, DeviceType type,
                                                              std::optional<std::string>& last);

// The device's configuration: the first device of its direction whose name equals the name,
// "Audio device not found: {name}" (kNotFound) otherwise.
[[nodiscard]] base::Result<DeviceInfo> find_device_and_config(AudioBackend& backend, const AudioDevice& device);

}  // namespace glimmerbox::audio
