#include "glimmerbox/audio/device.h"
#include "glimmerbox/base/text.h"

#include <algorithm>
#include <cctype>

namespace glimmerbox::audio {

std::string device_text(const AudioDevice& device) {
  return device.name + (device.device_type == DeviceType::kInput ? " (input)" : " (output)");
}

base::Result<AudioDevice> device_from_name(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return base::fail(base::ErrorCode::kInvalidInput, "Device name cannot be empty");
  const std::string low = base::ascii_lower(trimmed);
  for (auto [suffix, type] : {std::pair{std::string_view("(input)"), DeviceType::kInput},
                              std::pair{std::string_view("(output)"), DeviceType::kOutput}}) {
    if (!low.ends_with(suffix)) continue;
    // The lower-cased copy has the same length, so cutting it cuts the original alike.
    std::size_t end = trimmed.size();
    while (end >= suffix.size() && std::string_view(low).substr(0, end).ends_with(suffix)) end -= suffix.size();
    return AudioDevice{std::string(base::trim(trimmed.substr(0, end))), type};
  }
  return base::fail(base::ErrorCode::kInvalidInput, "Device type (input/output) not specified in the name");
}

}  // namespace glimmerbox::audio
