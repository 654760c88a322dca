#include "glimmerbox/audio/devices.h"

namespace glimmerbox::audio {

base::Result<std::vector<AudioDevice>> list_audio_devices(AudioBackend& backend) {
  auto infos = backend.list_devices();
  if (!infos) return base::fail(infos.error());
  std::vector<AudioDevice> out;
  out.reserve(infos->size());
  for (auto& info : *infos) out.push_back(std::move(info.device));
  return out;
}

base::Result<AudioDevice> default_input_device(AudioBackend& backend) {
  auto d = backend.default_input();
  if (!d) return base::fail(d.error());
  if (!*d) return base::fail(base::ErrorCode::kNotFound, "No default input device detected");
  return **d;
}

base::Result<AudioDevice> default_output_device(AudioBackend& backend) {
  auto d = backend.default_output();
  if (!d) return base::fail(d.error());
  if (!*d) return base::fail(base::ErrorCode::kNotFound, "No default output device found");
  return **d;
}

std::optional<std::string> check_default_change(AudioBackend& backend, DeviceType type,
                                                std::optional<std::string>& last) {
  auto d = type == DeviceType::kInput ? default_input_device(backend) : default_output_device(backend);
  std::optional<std::string> current;
  if (d) current = device_text(*d);
  if (!current) {
    last.reset();
    return std::nullopt;
  }
  if (current == last) return std::nullopt;
  last = current;
  return current;
}

base::Result<DeviceInfo> find_device_and_config(AudioBackend& backend, const AudioDevice& device) {
  auto infos = backend.list_devices();
  if (!infos) return base::fail(infos.error());
  for (auto& info : *infos) {
    if (info.device == device) return std::move(info);
  }
  return base::fail(base::ErrorCode::kNotFound, "Audio device not found: " + device.name);
}

}  // namespace glimmerbox::audio
