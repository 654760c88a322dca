#include "glimmerbox/audio/device.h"

#include <algorithm>
#include <cctype>

namespace glimmerbox::audio {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string device_text(const AudioDevice& device) {
  return device.name + (device.device_type == DeviceType::kInput ? " (input)" : " (output)");
}

base::Result<AudioDevice> device_from_name(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return base::fail(base::ErrorCode::kInvalidInput, "Device name cannot be empty");
  const std::string low = lower(trimmed);
  for (auto [suffix, type] : {std::pair{std::string_view("(input)"), DeviceType::kInput},
                              std::pair{std::string_view("(output)"), DeviceType::kOutput}}) {
    if (!low.ends_with(suffix)) continue;
    // The lower-cased copy has the same length, so cutting it cuts the original alike.
    std::size_t end = trimmed.size();
    while (end >= suffix.size() && std::string_view(low).substr(0, end).ends_with(suffix)) end -= suffix.size();
    return AudioDevice{std::string(trim(trimmed.substr(0, end))), type};
  }
  return base::fail(base::ErrorCode::kInvalidInput, "Device type (input/output) not specified in the name");
}

}  // namespace glimmerbox::audio
