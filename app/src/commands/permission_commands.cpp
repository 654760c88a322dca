// The permission questions of the pages. On Linux no permission gates recording (the X server,
// the sound server and the accessibility bus are open to the user's own processes), so every
// permission is "notNeeded", nothing is missing, requests and settings succeed without doing
// anything, and the browser-automation questions answer false. The arguments are still read
// and checked, so a page's mistake is an error here as it would be where permissions exist.

#include <array>
#include <string_view>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/base/json.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kPermissionKinds = {"screenRecording", "microphone", "accessibility",
                                                              "automation"};

// The `permission` argument: one of the four kinds, exactly.
std::expected<void, std::string> read_permission(const CommandContext& context) {
  auto name = context.arg<std::string>("permission");
  if (!name) return std::unexpected(name.error());
  for (std::string_view kind : kPermissionKinds) {
    if (*name == kind) return {};
  }
  std::string expected = "one of ";
  for (std::size_t i = 0; i < kPermissionKinds.size(); ++i) {
    expected += (i > 0 ? ", `" : "`") + std::string(kPermissionKinds[i]) + "`";
  }
  return std::unexpected(context.invalid("permission", "unknown variant `" + *name + "`, expected " + expected));
}

}  // namespace

void add_permission_commands(CommandDispatcher& dispatcher) {
  for (const char* name : {"request_permission", "reset_and_request_permission", "open_permission_settings"}) {
    dispatcher.add(task_command(name, [](const CommandContext& context) -> CommandResult {
      if (auto valid = read_permission(context); !valid) return std::unexpected(valid.error());
      return Json();
    }));
  }
  dispatcher.add(task_command("do_permissions_check", [](const CommandContext& context) -> CommandResult {
    if (auto initial = context.arg<bool>("initialCheck"); !initial) return std::unexpected(initial.error());
    return Json{{"screenRecording", "notNeeded"}, {"microphone", "notNeeded"}, {"accessibility", "notNeeded"}};
  }));
  dispatcher.add(task_command("get_missing_permissions", [](const CommandContext&) -> CommandResult {
    return Json::array();
  }));
  for (const char* name : {"check_screen_recording_permission", "check_microphone_permission",
                           "check_accessibility_permission_cmd"}) {
    dispatcher.add(task_command(name, [](const CommandContext&) -> CommandResult { return Json("notNeeded"); }));
  }
  for (const char* name : {"check_arc_installed", "check_arc_automation_permission", "request_arc_automation_permission"}) {
    dispatcher.add(task_command(name, [](const CommandContext&) -> CommandResult { return Json(false); }));
  }
}

}  // namespace glimmerbox::app
