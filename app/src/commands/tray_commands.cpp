#include <utility>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::app {

void add_tray_commands(CommandDispatcher& dispatcher, Shell& shell, TrayServices services) {
  struct Row {
    const char* command;
    const char* icon;
    const char* failure;
  };
  // The pictures are built into the program under these names (startup.h, load_app_icon).
  for (const Row& row : {Row{"set_tray_health_icon", "icons/brindlewood-logo-tray-black.png",
                             "failed to set tray healthy icon: {}"},
                         Row{"set_tray_unhealth_icon", "icons/brindlewood-logo-tray-failed.png",
                             "failed to set tray unhealthy icon: {}"}}) {
    dispatcher.add(sync_command(row.command, [&shell, services, row](const CommandContext&) -> CommandResult {
      // The tray is touched on the main thread only; the command answers without waiting.
      auto task = [services, row] {
        Tray* tray = services.find_tray ? services.find_tray() : nullptr;
        if (tray == nullptr) return;
        base::Result<RgbaImage> image = services.load_image(row.icon);
        const auto log = base::logger("brindlewood::commands");
        if (!image) {
          log->error("failed to load tray icon: {}", image.error().message);
          return;
        }
        if (auto set = set_tray_icon_safe(*tray, *image); !set) log->error(fmt::runtime(row.failure), set.error().message);
      };
      if (shell.is_main_thread()) {
        task();
      } else {
        shell.dispatch(std::move(task));
      }
      return nlohmann::ordered_json();
    }));
  }
}

}  // namespace glimmerbox::app
