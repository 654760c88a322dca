#include "glimmerbox/app/device_commands.h"

#include <utility>

#include "glimmerbox/base/log.h"

namespace glimmerbox::app {
namespace {
using Json = nlohmann::ordered_json;
constexpr std::string_view kDeviceCommandsLogTarget = "brindlewood::commands";
}  // namespace

CommandResult audio_devices_answer(const base::Result<AudioDeviceListing>& listing) {
  if (!listing) return std::unexpected("Failed to list audio devices: " + listing.error().message);
  Json out = Json::array();
  for (const std::string& device : listing->devices) {
    const bool is_default = device == listing->default_input || device == listing->default_output;
    out.push_back(Json{{"name", device}, {"isDefault", is_default}});
  }
  base::logger(kDeviceCommandsLogTarget)->debug("Found {} audio devices", out.size());
  return out;
}

CommandResult monitors_answer(const std::vector<MonitorListing>& monitors) {
  if (monitors.empty()) return std::unexpected(std::string("No monitors found"));
  Json out = Json::array();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorListing& m = monitors[i];
    out.push_back(Json{{"id", m.id},
                       {"stableId", m.stable_id},
                       {"name", m.name.empty() ? "Monitor " + std::to_string(i + 1) : m.name},
                       {"isDefault", i == 0},
                       {"width", m.width},
                       {"height", m.height}});
  }
  base::logger(kDeviceCommandsLogTarget)->debug("Found {} monitors", out.size());
  return out;
}

void add_device_commands(CommandDispatcher& dispatcher, CaptureDeviceServices services) {
  auto shared = std::make_shared<const CaptureDeviceServices>(std::move(services));
  dispatcher.add(blocking_command("get_audio_devices", [shared](const CommandContext&) -> CommandResult {
    base::logger(kDeviceCommandsLogTarget)->debug("Getting available audio devices");
    if (!shared->audio_devices) return audio_devices_answer(base::fail(base::ErrorCode::kUnavailable, "no sound server"));
    return audio_devices_answer(shared->audio_devices());
  }));
  dispatcher.add(blocking_command("get_monitors", [shared](const CommandContext&) -> CommandResult {
    base::logger(kDeviceCommandsLogTarget)->debug("Getting available monitors");
    return monitors_answer(shared->monitors ? shared->monitors() : std::vector<MonitorListing>{});
  }));
}

}  // namespace glimmerbox::app
