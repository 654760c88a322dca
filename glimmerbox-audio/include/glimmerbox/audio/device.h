#pragma once
// Audio devices as the audio subsystem names them. The record itself (name and direction) is
// the database's `db::AudioDevice`; this header adds its text form, which keys the
// enabled-device set, the per-device maps, log lines and chunk file names, and the reading of
// that text back. Pure functions; thread-safe.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/db/audio_types.h"

namespace glimmerbox::audio {

using AudioDevice = db::AudioDevice;
using DeviceType = db::DeviceType;

// "{name} (input)" or "{name} (output)".
[[nodiscard]] std::string device_text(const AudioDevice& device);

// Reads the text form back. Empty after trimming: "Device name cannot be empty". The direction
// is the lower-cased text's suffix "(input)" or "(output)"; every trailing repetition of that
// suffix is removed (whatever its case) and the rest trimmed to give the name. Anything else:
// "Device type (input/output) not specified in the name". Both are kInvalidInput.
[[nodiscard]] base::Result<AudioDevice> device_from_name(std::string_view text);

struct AudioDeviceHash {
  std::size_t operator()(const AudioDevice& d) const noexcept {
    return std::hash<std::string>{}(d.name) * 31 + static_cast<std::size_t>(d.device_type);
  }
};

}  // namespace glimmerbox::audio
