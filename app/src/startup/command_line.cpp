#include "glimmerbox/app/command_line.h"

#include "glimmerbox/app/tray_menu.h"  // kAppVersion

namespace glimmerbox::app {
namespace {

constexpr int kUsageExit = 2;  // a command-line mistake, as the usual tools report it

std::string_view base_name(std::string_view program) {
  const auto slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

bool is_window_name(std::string_view name) {
  return name == "timeline" || name == "search" || name == "chat" || name == "settings";
}

}  // namespace

std::string command_line_usage(std::string_view program) {
  const std::string name(program.empty() ? std::string_view("glimmerbox-app") : base_name(program));
  return "Usage: " + name + " [OPTION]... [LINK]...\n"
         "Keeps a searchable record of what this machine's screen shows and what is said and heard,\n"
         "on this machine, and serves it to local tools on http://localhost:3030.\n"
         "\n"
         "  LINK           a brindlewood:// link; when the application is already running, the link\n"
         "                 (and any other argument) is handed to it and this process exits\n"
         "  --show WINDOW  show a window of the running application: timeline, search, chat or\n"
         "                 settings (for a keyboard shortcut of the desktop's own)\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "Environment:\n"
         "  GLIMMERBOX_DATA_DIR  the data folder (default ~/.brindlewood)\n"
         "  DISPLAY              the X display to record; without one, the application starts a\n"
         "                       private Xvfb display, shows its windows there and records that\n";
}

std::optional<std::string> window_to_show(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "--show" && is_window_name(args[i + 1])) return args[i + 1];
  }
  return std::nullopt;
}

std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args) {
  const std::string_view program = args.empty() ? std::string_view() : std::string_view(args.front());
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;  // what follows are arguments, whatever they look like
    if (arg == "-h" || arg == "--help") return CommandLineAnswer{.exit_code = 0, .out = command_line_usage(program)};
    if (arg == "-V" || arg == "--version") {
      return CommandLineAnswer{.exit_code = 0, .out = std::string(kAppProductName) + " " + std::string(kAppVersion) + "\n"};
    }
    if (arg == "--show") {
      if (i + 1 < args.size() && is_window_name(args[i + 1])) {
        ++i;
        continue;
      }
      return CommandLineAnswer{.exit_code = kUsageExit,
                               .err = std::string(base_name(program)) +
                                      ": --show takes one of timeline, search, chat, settings\n" +
                                      command_line_usage(program)};
    }
    if (arg.size() > 1 && arg.front() == '-') {
      return CommandLineAnswer{.exit_code = kUsageExit,
                               .err = std::string(base_name(program)) + ": unknown option '" + arg + "'\n" +
                                      command_line_usage(program)};
    }
  }
  return std::nullopt;
}

}  // namespace glimmerbox::app
