// What a page asks of its own window: to be minimised, hidden, or moved with the pointer from
// the part of the page that stands in for a title bar. A page acts on the window it runs in and
// on no other, so a page cannot hide or move the application's other windows.

#include "glimmerbox/app/app_commands.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

using WindowOperation = base::Result<void> (Shell::*)(std::string_view);

Command own_window_command(Shell& shell, std::string name, WindowOperation operation) {
  // On the main thread: a drag must reach the window manager while the button is still down.
  return sync_command(std::move(name), [&shell, operation](const CommandContext& ctx) -> CommandResult {
    if (auto done = (shell.*operation)(ctx.window_label()); !done) return std::unexpected(done.error().message);
    return Json();
  });
}

}  // namespace

void add_window_commands(CommandDispatcher& dispatcher, Shell& shell) {
  dispatcher.add(own_window_command(shell, "minimize_window", &Shell::minimize));
  dispatcher.add(own_window_command(shell, "hide_window", &Shell::hide));
  dispatcher.add(own_window_command(shell, "plugin:window|start_dragging", &Shell::start_drag));
}

}  // namespace glimmerbox::app
